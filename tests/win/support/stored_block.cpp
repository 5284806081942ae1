/*
 * Builds a payload block by hand, cutting the content into raw blocks of at most 128 KiB.
 */
#include "stored_block.h"

#include <algorithm>
#include <cstdint>

std::string stored_block(const std::string& content, int window_log) {
  std::string block = "QZX";
  block += std::string("\x28\xB5\x2F\xFD", 4);
  block.push_back('\0');  // frame header descriptor: nothing optional but the window
  // The exponent sits above three mantissa bits: 17 gives 7 << 3 = 56.
  block.push_back(static_cast<char>((window_log - 10) << 3));
  size_t at = 0;
  do {
    size_t size = std::min<size_t>(content.size() - at, 131072);
    // Bit 0 marks the last block: five final bytes give 41. Empty content still gets one block.
    uint32_t header = static_cast<uint32_t>(size << 3) | (at + size == content.size() ? 1 : 0);
    block.append(reinterpret_cast<const char*>(&header), 3);
    block += content.substr(at, size);
    at += size;
  } while (at < content.size());
  block.push_back('\0');
  uint64_t length = block.size() - 3;
  block.append(reinterpret_cast<const char*>(&length), sizeof length);
  return block;
}
