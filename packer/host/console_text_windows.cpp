/*
 * Output takes one of two routes: a stream that console_of recognises as a console gets UTF-16,
 * and any other gets the UTF-8 bytes unchanged.
 */
#include <io.h>

#include <filesystem>

#include "host/console_text.h"
#include "host/text_paths.h"
#include "host/windows_api.h"

namespace {

HANDLE console_of(FILE* stream) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  // GetConsoleMode fails for pipes and files, which tells them from a console.
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

}  // namespace

bool is_terminal(FILE* stream) { return console_of(stream) != nullptr; }

void write_text(FILE* stream, const std::string& text) {
  if (HANDLE console = console_of(stream)) {
    // A console shows UTF-16 whatever its code page.
    fflush(stream);
    std::wstring wide = path_from_utf8(text).wstring();
    DWORD written = 0;
    // This bypasses the stream's buffer; without the flush before it, earlier text could appear
    // after this.
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  fwrite(text.data(), 1, text.size(), stream);
}

std::vector<std::string> utf8_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  // If the split failed, wide is null and the result is empty.
  for (int i = 0; wide != nullptr && i < count; ++i) {
    arguments.push_back(utf8_of(std::filesystem::path(wide[i])));
  }
  LocalFree(wide);
  return arguments;
}
