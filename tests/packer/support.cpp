#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "image/pe_image.h"

extern char** environ;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  // A bare file name has an empty parent path, which leaves no folder to create.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state too, so this check covers both the open and
  // the write.
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

fs::path test_dll(const std::string& name) { return fs::path(PACKER_DLLS_DIR) / (name + ".dll"); }

std::string patched_dll(const std::string& name, uint32_t offset, uint16_t value) {
  std::string bytes = read_bytes(test_dll(name));
  uint32_t pe = 0;
  // The DOS header keeps the file offset of the PE signature at 0x3C; field offsets are counted
  // from there.
  memcpy(&pe, bytes.data() + 0x3C, 4);
  // PE fields are little-endian: 0x8664 is stored as 64 86.
  bytes[pe + offset] = static_cast<char>(value & 0xFF);
  bytes[pe + offset + 1] = static_cast<char>(value >> 8);
  return bytes;
}

namespace {

std::optional<uint32_t> rva_of(const PeImage& image, uint64_t offset) {
  for (const PeSection& section : image.sections) {
    // Testing the lower bound first keeps the subtraction from wrapping. With raw_offset 0x400 and
    // virtual_address 0x1000, offset 0x410 gives RVA 0x1010.
    if (offset >= section.raw_offset && offset - section.raw_offset < section.raw_size) {
      return static_cast<uint32_t>(section.virtual_address + (offset - section.raw_offset));
    }
  }
  // An offset in the headers, or outside the raw data of the sections, has no RVA here.
  return std::nullopt;
}

// GNU ld writes the delay-load descriptors but leaves the image's delay import directory empty,
// where Microsoft's linker fills it in: the descriptor (attributes 1, then the RVA of the name at
// `name_offset`) is found and the directory pointed at it, as Microsoft's linker would.
void point_delay_import_directory_at_descriptor(std::string& bytes, size_t name_offset) {
  std::optional<PeImage> image = parse_pe_image(bytes);
  std::optional<uint32_t> name_rva = image ? rva_of(*image, name_offset) : std::nullopt;
  if (!name_rva) {
    throw std::runtime_error("the delay-load test DLL is not what it should be");
  }
  // Descriptors are made of 32-bit fields, so steps of 4 suffice; the bound keeps both reads
  // inside the file.
  for (size_t at = 0; at + 8 <= bytes.size(); at += 4) {
    uint32_t attributes = 0, name = 0;
    memcpy(&attributes, bytes.data() + at, 4);
    memcpy(&name, bytes.data() + at + 4, 4);
    std::optional<uint32_t> descriptor = rva_of(*image, at);
    // The value 1 is common in a binary, so the next field must also be the RVA of the patched
    // name.
    if (attributes == 1 && name == *name_rva && descriptor) {
      uint32_t pe = 0;
      memcpy(&pe, bytes.data() + 0x3C, 4);
      // 4 signature bytes and 20 of file header make 24; a PE32+ optional header has 112 bytes
      // before its directories of 8 bytes each, so entry 13 lies at pe + 240.
      size_t directory = pe + 24 + 112 + 8 * 13;  // the optional header's 14th data directory
      uint32_t entry[2] = {*descriptor, 64};      // the descriptor and the all-zero one after it
      memcpy(bytes.data() + directory, entry, sizeof entry);
      return;
    }
  }
  throw std::runtime_error("no delay-load descriptor in the delay-load test DLL");
}

}  // namespace

std::string dll_importing(const std::string& dll, bool delay_loaded) {
  const std::string placeholder = "imported_name_placeholder_long_enough_to_patch.dll";
  std::string bytes =
      read_bytes(test_dll(delay_loaded ? "delay_imports_placeholder" : "imports_placeholder"));
  size_t at = bytes.find(placeholder);
  // The name must occur exactly once, or the wrong copy might be patched, and a longer one would
  // overwrite what follows.
  if (at == std::string::npos || bytes.find(placeholder, at + 1) != std::string::npos ||
      dll.size() > placeholder.size()) {
    throw std::runtime_error("cannot make a DLL that imports " + dll);
  }
  // NUL padding keeps the file's length: "a.dll" takes 5 of the 50 bytes and 45 NULs fill the
  // rest.
  bytes.replace(at, placeholder.size(), dll + std::string(placeholder.size() - dll.size(), '\0'));
  if (delay_loaded) {
    point_delay_import_directory_at_descriptor(bytes, at);
  }
  return bytes;
}

namespace {

void put16(std::string& out, uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); }
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}
uint32_t get32(const std::string& in, size_t at) {
  uint32_t v = 0;
  // memcpy allows unaligned offsets. The value is right on a little-endian host, and the caller
  // must make sure four bytes exist at this offset.
  memcpy(&v, in.data() + at, 4);
  return v;
}

}  // namespace

std::string make_icon(const std::vector<int>& sizes, uint8_t shade) {
  std::vector<std::string> images;
  for (int size : sizes) {
    std::string image;
    put32(image, 40);  // BITMAPINFOHEADER: height counts the colour rows and the mask rows
    put32(image, static_cast<uint32_t>(size));
    put32(image, static_cast<uint32_t>(2 * size));
    put16(image, 1);
    put16(image, 32);
    uint32_t pixels = static_cast<uint32_t>(4 * size * size);
    // The mask has one bit per pixel, each row padded to 32 bits: size 16 gives 1 * 4 * 16 = 64
    // bytes, size 48 gives 2 * 4 * 48 = 384.
    uint32_t mask = static_cast<uint32_t>(((size + 31) / 32) * 4 * size);
    put32(image, 0);
    put32(image, pixels + mask);
    // The fields so far take 24 bytes; 16 zero bytes complete the 40 announced at the start.
    image.append(16, '\0');
    for (uint32_t i = 0; i < pixels / 4; ++i) {
      image.append({char(shade), char(shade ^ 0x5A), char(i & 0xFF), char(0xFF)});
    }
    image.append(mask, '\0');
    images.push_back(image);
  }
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, static_cast<uint16_t>(images.size()));
  // Image data follows the 6-byte header and the 16-byte entries, so with two images the first
  // begins at 38.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    // Width and height have one byte each; a size of 256 becomes 0, which is how the format writes
    // it.
    ico.push_back(static_cast<char>(sizes[i]));
    ico.push_back(static_cast<char>(sizes[i]));
    ico.append(2, '\0');
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, static_cast<uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const std::string& image : images) {
    ico += image;
  }
  return ico;
}

std::vector<std::string> icon_images(const std::string& ico) {
  std::vector<std::string> images;
  // Without the casts to uint8_t, a byte of 0x80 or more would be sign-extended and spoil the
  // count.
  uint16_t count = static_cast<uint8_t>(ico[4]) | static_cast<uint8_t>(ico[5]) << 8;
  for (size_t i = 0; i < count; ++i) {
    size_t entry = 6 + 16 * i;
    // An entry holds the size at 8 and the offset at 12, while substr wants the offset first.
    images.push_back(ico.substr(get32(ico, entry + 12), get32(ico, entry + 8)));
  }
  return images;
}

PackRun run_pack(const std::vector<std::string>& args, const std::string& program,
                 const std::vector<std::string>* environment) {
  ScratchDirectory capture;
  fs::path out = capture.path() / "stdout", err = capture.path() / "stderr";
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const std::string& variable : *environment) {
      envp.push_back(const_cast<char*>(variable.c_str()));
    }
    envp.push_back(nullptr);
  }
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                            environment != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error("cannot run " + program + ": " + strerror(spawned));
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    throw std::runtime_error("waitpid failed");
  }
  PackRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_bytes(out);
  run.err = read_bytes(err);
  return run;
}

// Written only for the tests: talven-pack itself decodes images and never writes one.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

uint32_t test_image_pixel(int x, int y) {
  uint32_t alpha = (x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 128 : 255;
  return uint32_t(x * 37 % 256) | uint32_t(y * 71 % 256) << 8 | uint32_t((x + y) * 5 % 256) << 16 |
         alpha << 24;
}

std::string make_image(const std::string& format, int width, int height) {
  std::string rgba;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t pixel = test_image_pixel(x, y);
      for (int shift = 0; shift < 32; shift += 8) {
        rgba.push_back(static_cast<char>(pixel >> shift));
      }
    }
  }
  std::string out;
  auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
  };
  // A BMP of 3 channels: stb_image_write keeps alpha only in 32-bit BMPs that not every reader
  // takes.
  std::string rgb;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgb.append(rgba, i, 3);
  }
  bool written =
      format == "png"
          ? stbi_write_png_to_func(append, &out, width, height, 4, rgba.data(), width * 4) != 0
          : stbi_write_bmp_to_func(append, &out, width, height, 3, rgb.data()) != 0;
  return written ? out : std::string();
}
