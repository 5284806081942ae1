/*
 * Bytes pass through unconverted in both directions, so output and arguments keep whatever
 * encoding the caller gave.
 */
#include <unistd.h>

#include "host/console_text.h"

bool is_terminal(FILE* stream) { return isatty(fileno(stream)) != 0; }

void write_text(FILE* stream, const std::string& text) {
  fwrite(text.data(), 1, text.size(), stream);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
