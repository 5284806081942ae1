#include "image/splash.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "host/host_files.h"
#include "host/pack_error.h"
#include "host/text_paths.h"
#include "splash_format.h"

// Only the two formats a splash takes, from memory, in integers: the same pixels on every host.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_THREAD_LOCALS
#include <stb_image.h>

namespace {

// A splash is seen once per start: a middle level keeps a 2048 x 2048 image's packing quick.
constexpr int splash_compression_level = 9;

bool has_prefix(const std::string& bytes, const char* prefix, size_t length) {
  return bytes.size() >= length && memcmp(bytes.data(), prefix, length) == 0;
}

}  // namespace

SplashImage decode_splash_image(const std::string& bytes, const std::string& name) {
  if (!has_prefix(bytes, "\x89PNG\r\n\x1a\n", 8) && !has_prefix(bytes, "BM", 2)) {
    throw PackError("the splash '" + name + "' is not a PNG or BMP image");
  }
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    throw PackError("the splash '" + name + "' is too large a file for an image of at most " +
                    std::to_string(splash_max_side) + " x " + std::to_string(splash_max_side));
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  // The size first, so that a huge image is refused before its pixels are decoded.
  if (!stbi_info_from_memory(data, length, &width, &height, &channels)) {
    throw PackError("the splash '" + name + "' is damaged: " + stbi_failure_reason());
  }
  if (width <= 0 || height <= 0 || static_cast<uint32_t>(width) > splash_max_side ||
      static_cast<uint32_t>(height) > splash_max_side) {
    throw PackError("the splash '" + name + "' is " + std::to_string(width) + " x " +
                    std::to_string(height) + " pixels; a splash takes at most " +
                    std::to_string(splash_max_side) + " x " + std::to_string(splash_max_side));
  }
  stbi_uc* rgba = stbi_load_from_memory(data, length, &width, &height, &channels, 4);
  if (rgba == nullptr) {
    throw PackError("the splash '" + name + "' is damaged: " + stbi_failure_reason());
  }
  SplashImage image;
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  size_t count = size_t{image.width} * image.height;
  image.pixels.resize(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const stbi_uc* in = rgba + 4 * i;
    uint32_t alpha = in[3];
    auto premultiplied = [&](stbi_uc value) {
      return static_cast<char>((uint32_t{value} * alpha + 127) / 255);
    };
    image.pixels[4 * i + 0] = premultiplied(in[2]);
    image.pixels[4 * i + 1] = premultiplied(in[1]);
    image.pixels[4 * i + 2] = premultiplied(in[0]);
    image.pixels[4 * i + 3] = static_cast<char>(alpha);
  }
  stbi_image_free(rgba);
  return image;
}

SplashImage read_splash_image(const std::filesystem::path& path) {
  return decode_splash_image(read_regular_file(path, "the splash"), utf8_of(path));
}

uint32_t parse_splash_bar(const std::string& text) {
  if (text == "none") {
    return splash_bar_none;
  }
  bool ok = text.size() == 7 && text[0] == '#';
  uint32_t colour = 0;
  for (size_t i = 1; ok && i < 7; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    ok = digit >= 0;
    colour = colour << 4 | static_cast<uint32_t>(digit);
  }
  if (!ok) {
    throw PackError("--splash-bar takes a colour as #RRGGBB, or none");
  }
  return colour;
}

uint32_t parse_splash_timeout(const std::string& text) {
  char* end = nullptr;
  long seconds = strtol(text.c_str(), &end, 10);
  if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || seconds < 1 ||
      seconds > static_cast<long>(splash_max_timeout_seconds)) {
    throw PackError("--splash-timeout takes a whole number of seconds from 1 to " +
                    std::to_string(splash_max_timeout_seconds));
  }
  return static_cast<uint32_t>(seconds);
}

std::string splash_resource(const SplashImage& image, uint32_t bar_colour, uint32_t timeout_seconds,
                            uint64_t payload_bytes) {
  std::string frame(ZSTD_compressBound(image.pixels.size()), '\0');
  size_t size = ZSTD_compress(frame.data(), frame.size(), image.pixels.data(), image.pixels.size(),
                              splash_compression_level);
  if (ZSTD_isError(size)) {
    throw PackError(std::string("cannot compress the splash: ") + ZSTD_getErrorName(size));
  }
  frame.resize(size);
  SplashHeader header = {};
  memcpy(header.magic, splash_magic, sizeof splash_magic);
  header.width = image.width;
  header.height = image.height;
  header.bar_colour = bar_colour;
  header.timeout_seconds = timeout_seconds;
  header.payload_bytes = payload_bytes;
  header.pixels_size = frame.size();
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  return out + frame;
}

namespace {

uint32_t le32(const std::string& bytes, size_t at) {
  if (at + 4 > bytes.size()) {
    throw PackError("its resources are damaged");
  }
  uint32_t value;
  memcpy(&value, bytes.data() + at, 4);
  return value;
}

// The data of the resource `type`/`id` (its first language) in a resource section that starts at
// `rva`, or nullopt.
std::optional<std::string> find_resource(const std::string& section, uint32_t rva, uint32_t type,
                                         uint32_t id) {
  auto lookup = [&](uint32_t directory, uint32_t key) -> std::optional<uint32_t> {
    uint32_t counts = le32(section, directory + 12);
    uint32_t entries = (counts & 0xFFFF) + (counts >> 16);
    for (uint32_t i = 0; i < entries; ++i) {
      size_t at = directory + 16 + 8 * size_t{i};
      if (key == UINT32_MAX || le32(section, at) == key) {
        return le32(section, at + 4);
      }
    }
    return std::nullopt;
  };
  std::optional<uint32_t> types = lookup(0, type);
  std::optional<uint32_t> ids =
      types && (*types >> 31) ? lookup(*types & 0x7FFFFFFF, id) : std::nullopt;
  std::optional<uint32_t> language =
      ids && (*ids >> 31) ? lookup(*ids & 0x7FFFFFFF, UINT32_MAX) : std::nullopt;
  if (!language || (*language >> 31)) {
    return std::nullopt;
  }
  uint32_t data_rva = le32(section, *language), size = le32(section, *language + 4);
  if (data_rva < rva || data_rva - rva > section.size() ||
      size > section.size() - (data_rva - rva)) {
    throw PackError("its resources are damaged");
  }
  return section.substr(data_rva - rva, size);
}

}  // namespace

std::optional<std::string> describe_splash(const std::filesystem::path& launcher) {
  InputFile file(launcher, "the launcher");
  std::string headers(static_cast<size_t>(std::min<uint64_t>(file.size(), 65536)), '\0');
  file.read_at(0, headers.data(), headers.size());
  uint32_t nt = le32(headers, 0x3C);
  uint32_t sections = le32(headers, nt + 4) >> 16;
  uint32_t optional_size = le32(headers, nt + 20) & 0xFFFF;
  std::optional<std::string> resource;
  for (uint32_t i = 0; i < sections; ++i) {
    size_t h = nt + 24 + optional_size + 40 * size_t{i};
    if (h + 40 > headers.size()) {
      throw PackError("its section table is damaged");
    }
    if (memcmp(headers.data() + h, ".rsrc\0\0\0", 8) != 0) {
      continue;
    }
    uint32_t rva = le32(headers, h + 12), raw_size = le32(headers, h + 16);
    uint32_t raw_offset = le32(headers, h + 20), virtual_size = le32(headers, h + 8);
    if (uint64_t{raw_offset} + raw_size > file.size()) {
      throw PackError("its resources are damaged");
    }
    std::string section(std::min(raw_size, virtual_size), '\0');
    file.read_at(raw_offset, section.data(), section.size());
    resource = find_resource(section, rva, splash_resource_type, splash_resource_id);
    break;
  }
  if (!resource) {
    return std::nullopt;
  }
  SplashHeader header = {};
  bool whole = resource->size() >= sizeof header;
  if (whole) {
    memcpy(&header, resource->data(), sizeof header);
    whole = memcmp(header.magic, splash_magic, sizeof splash_magic) == 0 && header.width != 0 &&
            header.height != 0 && header.width <= splash_max_side &&
            header.height <= splash_max_side &&
            header.pixels_size == resource->size() - sizeof header &&
            ZSTD_getFrameContentSize(resource->data() + sizeof header, header.pixels_size) ==
                uint64_t{header.width} * header.height * 4;
  }
  if (!whole) {
    throw PackError("its splash resource is damaged");
  }
  char bar[16] = "none";
  if (header.bar_colour != splash_bar_none) {
    snprintf(bar, sizeof bar, "#%06X", header.bar_colour & 0xFFFFFF);
  }
  return "splash: " + std::to_string(header.width) + " x " + std::to_string(header.height) +
         ", bar " + bar + ", closes after " + std::to_string(header.timeout_seconds) + " s";
}
