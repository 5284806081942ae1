// The payload block layout and the limits that the packer and the launcher must agree on.
// Included by both sides; plain C++ with no platform headers.
#pragma once

#include <cstddef>
#include <cstdint>

// Block: magic, one Zstandard frame, the byte 0x00, then the block length less 8 as a 64-bit
// little-endian value.
inline constexpr unsigned char payload_magic[3] = {0x51, 0x5A, 0x58};  // "QZX"
inline constexpr size_t payload_magic_size = sizeof payload_magic;
inline constexpr size_t payload_trailer_size = 1 + 8;

// The largest window a frame may declare: the decoder's default limit accepts nothing larger.
// talven-pack declares the smallest power of two that holds the frame's whole content, up to this.
inline constexpr unsigned payload_window_log = 27;

// Entry names are UTF-16 without terminator of at most this many units (the launcher's name
// buffer holds one more, for the zero unit).
inline constexpr size_t payload_max_name_units = 1023;
