// Paths as UTF-8 text, the same on every host: the command line's paths are read, and every path
// in a message is shown, as UTF-8, whatever the host's own path encoding (UTF-16 on Windows).
#pragma once

#include <filesystem>
#include <string>

std::filesystem::path path_from_utf8(const std::string& text);

// `path` as UTF-8, with the host's separators.
std::string utf8_of(const std::filesystem::path& path);

// `path` as UTF-8, with '/' between its components.
std::string generic_utf8_of(const std::filesystem::path& path);
