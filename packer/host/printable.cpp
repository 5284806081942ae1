/*
 * Walks the text one UTF-8 sequence at a time: decode measures and checks it, must_escape judges
 * its code point, and printable copies or escapes it. A length of 0 marks a bad byte, which is
 * escaped alone so that decoding resumes at the next one.
 */
#include "host/printable.h"

#include <cstdint>
#include <cstdio>

namespace {

bool must_escape(uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x061C || code == 0x200E ||
         code == 0x200F || (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// The length of the well-formed UTF-8 sequence at `text[at]`, and its code point, or 0.
size_t decode(std::string_view text, size_t at, uint32_t& code) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length = lead < 0x80             ? 1
                  : (lead & 0xE0) == 0xC0 ? 2
                  : (lead & 0xF0) == 0xE0 ? 3
                  : (lead & 0xF8) == 0xF0 ? 4
                                          : 0;
  if (length == 0 || at + length > text.size()) {
    return 0;
  }
  // The mask keeps the lead byte's payload bits, 0x0F for length 3. E2 80 AE gives 0x2, then 0x80,
  // then 0x202E, which must_escape catches.
  code = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) {
      return 0;
    }
    code = code << 6 | (byte(at + k) & 0x3F);
  }
  // Indexed by length, this refuses overlong forms: C0 AF would decode to 0x2F, below 0x80.
  static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char escape[8];
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    size_t length = decode(text, at, code);
    if (length == 0) {
      snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[at]));
      out += escape;
      at += 1;
    } else if (must_escape(code)) {
      snprintf(escape, sizeof escape, code < 0x80 ? "\\x%02X" : "\\u%04X", code);
      out += escape;
      at += length;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}
