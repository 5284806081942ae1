// The splash screen that talven-pack stores in a GUI launcher's resources and the launcher shows
// while it unpacks: one RT_RCDATA resource, this header followed by one Zstandard frame of the
// image's pixels. Plain C++ with no platform headers; all values little-endian.
//
// The pixels are 32-bit premultiplied BGRA (the layout a layered window takes), rows from top to
// bottom, `width * height * 4` bytes once decoded.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t splash_magic[8] = {'T', 'A', 'L', 'V', 'S', 'P', 'L', '1'};
inline constexpr uint32_t splash_resource_type = 10;  // RT_RCDATA
inline constexpr uint32_t splash_resource_id = 1;

// Larger than any screen a splash sensibly covers; it bounds the launcher's pixel buffers too.
inline constexpr uint32_t splash_max_side = 2048;
inline constexpr uint32_t splash_default_timeout_seconds = 30;
inline constexpr uint32_t splash_max_timeout_seconds = 3600;
// A bar colour that is no colour: the splash shows no progress bar.
inline constexpr uint32_t splash_bar_none = 0xFFFFFFFFu;
inline constexpr uint32_t splash_default_bar_colour = 0x3584E4;  // 0x00RRGGBB

struct SplashHeader {
  uint8_t magic[8];
  uint32_t width;
  uint32_t height;
  uint32_t bar_colour;  // 0x00RRGGBB, or splash_bar_none
  uint32_t timeout_seconds;
  // The bar's whole: the bytes of every file in the payload, which the launcher counts as it
  // writes them.
  uint64_t payload_bytes;
  uint64_t pixels_size;  // the length of the Zstandard frame after this header
};

inline constexpr size_t splash_header_size = 40;
static_assert(sizeof(SplashHeader) == splash_header_size);
static_assert(offsetof(SplashHeader, payload_bytes) == 24);
