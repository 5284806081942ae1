// The splash screen of a GUI launcher: an image decoded at pack time into the pixels a layered
// window takes, and the resource that carries it (splash_format.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct SplashImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string pixels;  // premultiplied BGRA, rows from top to bottom
};

// Decodes a PNG or BMP file's bytes; `name` is how the refusal names it. Throws PackError when the
// bytes are neither, are damaged, or show more than splash_max_side pixels either way.
SplashImage decode_splash_image(const std::string& bytes, const std::string& name);

// Reads and decodes the image at `path`, as decode_splash_image does.
SplashImage read_splash_image(const std::filesystem::path& path);

// "#RRGGBB" as 0x00RRGGBB, or "none" as splash_bar_none; throws PackError otherwise.
uint32_t parse_splash_bar(const std::string& text);

// A whole number of seconds from 1 to splash_max_timeout_seconds; throws PackError otherwise.
uint32_t parse_splash_timeout(const std::string& text);

// The resource's bytes: the header and the compressed pixels. The same inputs give the same
// bytes on every host.
std::string splash_resource(const SplashImage& image, uint32_t bar_colour, uint32_t timeout_seconds,
                            uint64_t payload_bytes);

// What --list says of a launcher's splash ("splash: 640 x 400, bar #3584E4, closes after 30 s"),
// or nullopt without one. Reads the image's headers and its resource section only, whatever the
// payload's size. Throws PackError when the file cannot be read or its splash is damaged.
std::optional<std::string> describe_splash(const std::filesystem::path& launcher);
