// The probe application's report: UTF-8 lines "<key> <value>", where a value is text escaped so
// that every line stays one line and any argument can be compared exactly. Shared by the probe DLL
// and the tests that read its reports.
#pragma once

#include <cstdio>
#include <string>

#include "utf8.h"

// UTF-16 to UTF-8 with a backslash doubled and each control character as \xHH; an unpaired
// surrogate becomes \uHHHH, so nothing is lost or merged.
inline std::string report_escape(const std::wstring& text) {
  std::string out;
  auto hex = [&out](const char* format, unsigned value) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
  };
  for (size_t i = 0; i < text.size();) {
    uint32_t code = next_utf16_code_point(text.data(), text.size(), i);
    if (is_surrogate(code)) {
      hex("\\u%04X", code);
    } else if (code == L'\\') {
      out += "\\\\";
    } else if (code < 0x20) {
      hex("\\x%02X", code);
    } else {
      append_utf8(out, code);
    }
  }
  return out;
}
