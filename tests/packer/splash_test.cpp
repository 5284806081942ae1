// The splash screen at pack time: images decoded into premultiplied BGRA, refused when they are not
// a splash, the options' values, and what a packed launcher carries and --list says of it.
#include "image/splash.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>

#include "host/pack_error.h"
#include "image/pe_image.h"
#include "splash_format.h"
#include "support.h"

namespace {

// What a layered window takes for a test image's pixel: BGRA, the colour premultiplied by alpha.
uint32_t premultiplied_bgra(uint32_t rgba, bool keeps_alpha) {
  uint32_t alpha = keeps_alpha ? rgba >> 24 : 255;
  auto channel = [&](int shift) { return ((rgba >> shift & 0xFF) * alpha + 127) / 255; };
  return channel(16) | channel(8) << 8 | channel(0) << 16 | alpha << 24;
}

void expect_test_pixels(const SplashImage& image, int width, int height, bool keeps_alpha) {
  ASSERT_EQ(image.width, static_cast<uint32_t>(width));
  ASSERT_EQ(image.height, static_cast<uint32_t>(height));
  ASSERT_EQ(image.pixels.size(), size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t pixel = 0;
      memcpy(&pixel, image.pixels.data() + 4 * (size_t(y) * width + x), 4);
      ASSERT_EQ(pixel, premultiplied_bgra(test_image_pixel(x, y), keeps_alpha))
          << "at " << x << "," << y;
    }
  }
}

TEST(SplashImage, DecodesPngAndBmpIntoPremultipliedBgraRowsFromTheTop) {
  // Odd sizes: BMP rows are padded and stored from the bottom.
  expect_test_pixels(decode_splash_image(make_image("png", 7, 5), "a.png"), 7, 5, true);
  expect_test_pixels(decode_splash_image(make_image("bmp", 7, 5), "a.bmp"), 7, 5, false);
}

TEST(SplashImage, RefusesWhatIsNoSplash) {
  std::string png = make_image("png", 64, 64);
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", "the splash 'x' is not a PNG or BMP image"},
      {"GIF89a", "the splash 'x' is not a PNG or BMP image"},
      {"\xFF\xD8\xFF\xE0", "the splash 'x' is not a PNG or BMP image"},  // a JPEG
      {png.substr(0, 8), "the splash 'x' is damaged: "},
      // The header is whole, so the size is known; the pixels are cut short.
      {png.substr(0, png.size() / 2), "the splash 'x' is damaged: "},
      {make_image("png", 2049, 1),
       "the splash 'x' is 2049 x 1 pixels; a splash takes at most "
       "2048 x 2048"},
      {make_image("bmp", 1, 2049),
       "the splash 'x' is 1 x 2049 pixels; a splash takes at most "
       "2048 x 2048"},
  };
  for (const Case& c : cases) {
    try {
      decode_splash_image(c.bytes, "x");
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const PackError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
    }
  }
  EXPECT_EQ(decode_splash_image(make_image("png", 2048, 1), "x").width, 2048u);
  EXPECT_EQ(decode_splash_image(make_image("bmp", 1, 2048), "x").height, 2048u);
}

TEST(SplashOptions, BarColoursAndTimeouts) {
  EXPECT_EQ(parse_splash_bar("#3584e4"), 0x3584E4u);
  EXPECT_EQ(parse_splash_bar("#FFFFFF"), 0xFFFFFFu);
  EXPECT_EQ(parse_splash_bar("#000000"), 0u);
  EXPECT_EQ(parse_splash_bar("none"), splash_bar_none);
  for (const char* bad : {"", "#", "3584e4", "#3584e", "#3584e4f", "#3584g4", "None", "# 3584e"}) {
    EXPECT_THROW(parse_splash_bar(bad), PackError) << bad;
  }
  EXPECT_EQ(parse_splash_timeout("1"), 1u);
  EXPECT_EQ(parse_splash_timeout("3600"), 3600u);
  for (const char* bad : {"", "0", "3601", "-1", "+5", " 5", "5 ", "1e3", "99999999999999999999"}) {
    EXPECT_THROW(parse_splash_timeout(bad), PackError) << bad;
  }
}

TEST(SplashResource, CarriesTheHeaderAndThePixels) {
  SplashImage image = decode_splash_image(make_image("png", 9, 4), "a.png");
  std::string resource = splash_resource(image, 0x102030, 7, 123456789012);
  ASSERT_GT(resource.size(), splash_header_size);
  SplashHeader header;
  memcpy(&header, resource.data(), sizeof header);
  EXPECT_EQ(memcmp(header.magic, splash_magic, sizeof splash_magic), 0);
  EXPECT_EQ(header.width, 9u);
  EXPECT_EQ(header.height, 4u);
  EXPECT_EQ(header.bar_colour, 0x102030u);
  EXPECT_EQ(header.timeout_seconds, 7u);
  EXPECT_EQ(header.payload_bytes, 123456789012u);
  ASSERT_EQ(header.pixels_size, resource.size() - splash_header_size);
  std::string pixels(image.pixels.size(), '\0');
  EXPECT_EQ(ZSTD_decompress(pixels.data(), pixels.size(), resource.data() + splash_header_size,
                            header.pixels_size),
            pixels.size());
  EXPECT_EQ(pixels, image.pixels);
}

// Packed as a user packs: the resource in the launcher, its bar's whole the payload's file bytes,
// and --list's line; none of it without --splash.
TEST(SplashLauncher, PackedAndListed) {
  ScratchDirectory dir;
  write_bytes(dir.path() / "app" / "app.dll", read_bytes(test_dll("run_code")));
  write_bytes(dir.path() / "app" / "data" / "a.txt", std::string(1000, 'a'));
  write_bytes(dir.path() / "s.png", make_image("png", 30, 20));
  uint64_t payload_bytes = fs::file_size(dir.path() / "app" / "app.dll") + 1000;
  fs::path with = dir.path() / "with.exe", without = dir.path() / "without.exe";
  ASSERT_EQ(run_pack({(dir.path() / "app").string(), "-o", with.string(), "--splash",
                      (dir.path() / "s.png").string(), "--splash-bar", "#00ff80"})
                .exit_code,
            0);
  ASSERT_EQ(run_pack({(dir.path() / "app").string(), "-o", without.string()}).exit_code, 0);

  EXPECT_EQ(describe_splash(with), "splash: 30 x 20, bar #00FF80, closes after 30 s");
  EXPECT_EQ(describe_splash(without), std::nullopt);
  std::optional<PeImage> image = read_pe_image(with);
  ASSERT_TRUE(image);
  std::optional<std::string> resource = image->resource(splash_resource_type, splash_resource_id);
  ASSERT_TRUE(resource);
  SplashHeader header;
  ASSERT_GE(resource->size(), sizeof header);
  memcpy(&header, resource->data(), sizeof header);
  EXPECT_EQ(header.width, 30u);
  EXPECT_EQ(header.height, 20u);
  EXPECT_EQ(header.bar_colour, 0x00FF80u);
  EXPECT_EQ(header.timeout_seconds, splash_default_timeout_seconds);
  EXPECT_EQ(header.payload_bytes, payload_bytes);
  PackRun listed = run_pack({"--list", with.string()});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("\nsplash: 30 x 20, bar #00FF80, closes after 30 s\n"),
            std::string::npos)
      << listed.out;

  std::optional<PeImage> plain = read_pe_image(without);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->resource(splash_resource_type, splash_resource_id));
  EXPECT_EQ(run_pack({"--list", without.string()}).out.find("splash"), std::string::npos);
}

}  // namespace
