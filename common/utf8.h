// UTF-8 encoding of one code point and UTF-16 decoding of one, for the host packer and the Windows
// test programs alike.
// Plain C++ with no platform headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends `code` (at most 0x10FFFF; the caller decides what a lone surrogate becomes) as UTF-8.
inline void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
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

inline bool is_surrogate(uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// The code point of UTF-16 `text` (`size` units) that starts at unit `i`, moving `i` past it: a
// surrogate pair is joined; a lone surrogate comes back as it is, for the caller to decide.
template <typename Unit>
uint32_t next_utf16_code_point(const Unit* text, size_t size, size_t& i) {
  uint32_t code = static_cast<uint16_t>(text[i++]);
  if (code >= 0xD800 && code <= 0xDBFF && i < size) {
    uint32_t low = static_cast<uint16_t>(text[i]);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++i;
      return 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return code;
}
