/*
 * Splits an .ico file into its images by walking the 16-byte entries after the 6-byte header.
 * Reading an icon file runs the same walk and drops its result, so a file that could not be split
 * is refused at once.
 */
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
    // The offset is tested first so that the subtraction cannot wrap. Adding instead could:
    // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits.
    if (size == 0 || offset > ico.size() || size > ico.size() - offset) {
      throw refusal;
    }
    images.push_back({ico.substr(entry, 16), ico.substr(offset, size)});
  }
  return images;
}

std::string read_icon_file(const std::filesystem::path& icon) {
  std::string bytes = read_regular_file(icon, "the icon");
  icon_images(bytes, utf8_of(icon));
  return bytes;
}
