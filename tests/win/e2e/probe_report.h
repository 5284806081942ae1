// The probe application's report: UTF-8 lines "<key> <value>", where a value is text escaped so
// that every line stays one line and any argument can be compared exactly. Shared by the probe DLL
// and the tests that read its reports.
#pragma once

#include <cstdio>
#include <string>

// UTF-16 to UTF-8 with a backslash doubled and each control character as \xHH; an unpaired
// surrogate becomes \uHHHH, so nothing is lost or merged.
inline std::string report_escape(const std::wstring& text) {
  std::string out;
  auto hex = [&out](const char* format, unsigned value) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      hex("\\u%04X", code);
      continue;
    }
    if (code == L'\\') {
      out += "\\\\";
    } else if (code < 0x20) {
      hex("\\x%02X", code);
    } else if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}
