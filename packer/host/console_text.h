// Text for the user: UTF-8 everywhere in talven-pack, shown as such on a terminal or a Windows
// console, and passed on as UTF-8 bytes to pipes and files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Whether `stream` is a terminal (a console on Windows), where progress may be shown.
bool is_terminal(FILE* stream);

// Writes UTF-8 `text` to `stream`.
void write_text(FILE* stream, const std::string& text);

// The command line's arguments as UTF-8, the program's name first (on Windows read again from
// the wide command line, since `argv` there is in the ANSI code page).
std::vector<std::string> utf8_arguments(int argc, char** argv);
