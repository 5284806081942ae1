// The section of a packed launcher that carries its payload: talven-pack writes it into the image,
// the launcher finds it in its own mapped image, and --list reads it back. Plain C++ with no
// platform headers; all values little-endian.
//
//   offset 0   section magic (8 bytes), then the block's length (64-bit)
//   offset 16  the payload block
//   then, from the next 16-byte boundary, the launch record (launch_record.h)
//
// The section is initialised, read-only data, never executable; its raw data starts on a file
// alignment boundary, so that the system can map the payload straight from the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launch_record.h"

// The section's name in the section table (8 bytes, zero-padded).
inline constexpr char payload_section_name[8] = {'.', 't', 'a', 'l', 'v', 'e', 'n', 0};
inline constexpr uint8_t payload_section_magic[8] = {'T', 'A', 'L', 'V', 'P', 'A', 'Y', '1'};
inline constexpr size_t payload_section_header_size = 16;
// IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ
inline constexpr uint32_t payload_section_characteristics = 0x40000040;

// Where the launch record starts for a block of `block_size` bytes.
constexpr uint64_t payload_section_record_offset(uint64_t block_size) {
  return (payload_section_header_size + block_size + 15) / 16 * 16;
}

// The section's whole length (before file alignment) for a block of `block_size` bytes.
constexpr uint64_t payload_section_size(uint64_t block_size) {
  return payload_section_record_offset(block_size) + launch_record_size;
}
