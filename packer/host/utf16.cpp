/*
 * Converts names between UTF-8 and UTF-16 one code point at a time, without shared state. The
 * UTF-8 side decodes strictly and throws on the first malformed sequence, so a name is converted
 * whole or not at all.
 */
#include "host/utf16.h"

#include "host/pack_error.h"
#include "utf8.h"

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    uint32_t code;
    size_t length;
    if (byte < 0x80) {
      code = byte, length = 1;
    } else if ((byte & 0xE0) == 0xC0) {
      code = byte & 0x1F, length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      code = byte & 0x0F, length = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      code = byte & 0x07, length = 4;
    } else {
      throw PackError("the name '" + text + "' is not UTF-8");
    }
    if (i + length > text.size()) {
      throw PackError("the name '" + text + "' is not UTF-8");
    }
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        throw PackError("the name '" + text + "' is not UTF-8");
      }
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length: a value below its entry had a shorter form. C0 80 decodes to 0, under the
    // 0x80 that two bytes must reach.
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      throw PackError("the name '" + text + "' is not UTF-8");
    }
    // U+1F600 leaves 0xF600: its high ten bits, 0x3D, give D83D and its low ten, 0x200, give DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t code = next_utf16_code_point(text.data(), text.size(), i);
    append_utf8(out, is_surrogate(code) ? 0xFFFD : code);
  }
  return out;
}
