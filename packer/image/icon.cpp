#include "image/icon.h"

#include <cstring>

#include "host/host_files.h"
#include "host/pack_error.h"
#include "host/text_paths.h"

namespace {

uint32_t read32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  memcpy(&value, bytes.data() + at, 4);
  return value;
}

uint32_t read32_big_endian(const std::string& bytes, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
}

// PNG's CRC-32 (the one of ISO 3309), over a chunk's type and data.
uint32_t png_crc(const std::string& bytes, size_t at, size_t count) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = at; i < at + count; ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      crc = crc >> 1 ^ (crc & 1 ? 0xEDB88320 : 0);
    }
  }
  return ~crc;
}

constexpr char png_signature[] = "\x89PNG\r\n\x1a\n";

// A whole PNG: the signature, IHDR first with a size that is not zero, and every chunk whole and
// intact up to IEND. A PNG cut short would otherwise reach the executable, where the system draws
// no icon from it.
bool is_whole_png(const std::string& image) {
  size_t at = 8;
  bool first = true;
  for (;;) {
    if (image.size() - at < 12) {
      return false;
    }
    uint32_t length = read32_big_endian(image, at);
    if (length > image.size() - at - 12 ||
        read32_big_endian(image, at + 8 + length) != png_crc(image, at + 4, 4 + length)) {
      return false;
    }
    std::string type = image.substr(at + 4, 4);
    if (first && (type != "IHDR" || length != 13 || read32_big_endian(image, at + 8) == 0 ||
                  read32_big_endian(image, at + 12) == 0)) {
      return false;
    }
    first = false;
    at += 12 + length;
    if (type == "IEND") {
      return true;
    }
  }
}

// A device-independent bitmap as icons hold it: a BITMAPINFOHEADER whose height counts the colour
// rows and the mask rows, so it is positive (a negative, top-down height is not an icon's), and
// the colour table and colour rows within the image.
bool is_icon_bitmap(const std::string& image) {
  if (image.size() < 40) {
    return false;
  }
  uint32_t header = read32(image, 0);
  int32_t width = static_cast<int32_t>(read32(image, 4));
  int32_t height = static_cast<int32_t>(read32(image, 8));
  uint16_t planes = static_cast<uint16_t>(read32(image, 12) & 0xFFFF);
  uint16_t bits = static_cast<uint16_t>(read32(image, 12) >> 16);
  uint32_t used = read32(image, 32);
  if (header < 40 || header > image.size() || width <= 0 || height <= 0 || planes != 1 ||
      (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
    return false;
  }
  uint64_t colours = used != 0 ? used : bits <= 8 ? 1u << bits : 0;
  uint64_t row = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
  uint64_t needed = header + 4 * colours + row * static_cast<uint64_t>(height / 2);
  return needed <= image.size();
}

}  // namespace

std::vector<IconImage> icon_images(const std::string& ico, const std::string& shown) {
  auto byte = [&](size_t at) { return static_cast<unsigned char>(ico[at]); };
  PackError refusal("the icon '" + shown + "' is not a Windows .ico file");
  if (ico.size() < 6 || byte(0) != 0 || byte(1) != 0 || byte(2) != 1 || byte(3) != 0) {
    throw refusal;
  }
  size_t count = byte(4) | byte(5) << 8;
  if (count == 0 || ico.size() < 6 + 16 * count) {
    throw refusal;
  }
  std::vector<IconImage> images;
  for (size_t i = 0; i < count; ++i) {
    size_t entry = 6 + 16 * i;
    uint32_t size = read32(ico, entry + 8), offset = read32(ico, entry + 12);
    if (size == 0 || offset > ico.size() || size > ico.size() - offset) {
      throw refusal;
    }
    std::string data = ico.substr(offset, size);
    if (data.compare(0, 8, png_signature) == 0 ? !is_whole_png(data) : !is_icon_bitmap(data)) {
      throw PackError("the icon '" + shown + "' is damaged: its image " + std::to_string(i + 1) +
                      " is neither a whole PNG nor an icon bitmap");
    }
    images.push_back({ico.substr(entry, 16), data});
  }
  return images;
}

std::string read_icon_file(const std::filesystem::path& icon) {
  std::string bytes = read_regular_file(icon, "the icon");
  icon_images(bytes, utf8_of(icon));
  return bytes;
}
