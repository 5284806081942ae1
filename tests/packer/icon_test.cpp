// The .ico reader on its own: the images it takes apart, and the damaged icons it refuses.
#include "image/icon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/pack_error.h"
#include "support.h"

namespace {

void put32_big_endian(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(v >> shift));
  }
}

uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) {
      crc = crc >> 1 ^ (crc & 1 ? 0xEDB88320 : 0);
    }
  }
  return ~crc;
}

void chunk(std::string& png, const std::string& type, const std::string& data) {
  put32_big_endian(png, static_cast<uint32_t>(data.size()));
  png += type + data;
  put32_big_endian(png, crc32(type + data));
}

// A 1x1 PNG; its IDAT need not decode, since only the chunk structure is read.
std::string make_png() {
  std::string png = "\x89PNG\r\n\x1a\n", header;
  put32_big_endian(header, 1);
  put32_big_endian(header, 1);
  header += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10));
  chunk(png, "IEND", "");
  return png;
}

// `ico`, one image, with its image replaced by `image` and the directory entry's size to match.
std::string with_image(const std::string& image) {
  std::string ico = make_icon({16}, 0x42).substr(0, 6 + 16) + image;
  uint32_t size = static_cast<uint32_t>(image.size());
  memcpy(&ico[6 + 8], &size, 4);
  return ico;
}

std::string bitmap_with(size_t at, int32_t value) {
  std::string image = make_icon({16}, 0x42).substr(6 + 16);
  memcpy(&image[at], &value, 4);
  return image;
}

struct IconCase {
  const char* label;
  std::string ico;
  bool accepted;
};

void PrintTo(const IconCase& c, std::ostream* out) { *out << c.label; }

std::string png = make_png();
std::string bitmap = make_icon({16}, 0x42).substr(6 + 16);

const IconCase icon_cases[] = {
    {"TwoBitmaps", make_icon({16, 32}, 0x42), true},
    {"Png", with_image(png), true},
    {"PngWithTrailingBytes", with_image(png + "xx"), true},
    {"PngCutInIend", with_image(png.substr(0, png.size() - 4)), false},
    {"PngWithoutIend", with_image(png.substr(0, png.size() - 12)), false},
    {"PngCutInIdat", with_image(png.substr(0, 8 + 25 + 10)), false},
    {"PngSignatureOnly", with_image(png.substr(0, 8)), false},
    {"PngDamagedData", with_image(png.substr(0, 8 + 25 + 9) + "\x01" + png.substr(8 + 25 + 10)),
     false},
    {"PngWithoutHeaderFirst", with_image(png.substr(0, 8) + png.substr(8 + 25)), false},
    {"BitmapNegativeHeight", with_image(bitmap_with(8, -32)), false},
    {"BitmapZeroHeight", with_image(bitmap_with(8, 0)), false},
    {"BitmapNegativeWidth", with_image(bitmap_with(4, -16)), false},
    {"BitmapShortHeader", with_image(bitmap_with(0, 12)), false},
    {"BitmapCutInColourRows", with_image(bitmap.substr(0, 40 + 4 * 16 * 8)), false},
    {"BitmapHeaderCut", with_image(bitmap.substr(0, 39)), false},
};

class IconFile : public testing::TestWithParam<IconCase> {};

TEST_P(IconFile, TakesApartOrRefuses) {
  const IconCase& c = GetParam();
  if (c.accepted) {
    std::vector<std::string> expected = icon_images(c.ico), got;
    for (const IconImage& image : icon_images(c.ico, "i.ico")) {
      got.push_back(image.data);
    }
    EXPECT_EQ(got, expected);
    return;
  }
  try {
    icon_images(c.ico, "i.ico");
    ADD_FAILURE() << "accepted";
  } catch (const PackError& error) {
    EXPECT_STREQ(
        error.what(),
        "the icon 'i.ico' is damaged: its image 1 is neither a whole PNG nor an icon bitmap");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, IconFile, testing::ValuesIn(icon_cases),
                         [](const testing::TestParamInfo<IconCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
