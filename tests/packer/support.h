// Helpers of the host tests: files, test DLLs and icons, and running talven-pack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/scratch_directory.h"

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path);
// Writes `bytes` to `path`, creating its folders.
void write_bytes(const fs::path& path, const std::string& bytes);

// One of the DLLs built by tests/win/packer_dlls: run_code, wrong_case or no_exports.
fs::path test_dll(const std::string& name);

// The bytes of a test DLL with the 16-bit field at `offset` from its "PE\0\0" signature set to
// `value`: 4 is the machine, 22 the characteristics, 24 the optional header's magic.
std::string patched_dll(const std::string& name, uint32_t offset, uint16_t value);

// The bytes of a DLL that exports run_code and imports `dll` (ordinarily, or delay-loaded), made
// from imports_placeholder.dll by renaming what it imports; `dll` may be at most 50 characters.
std::string dll_importing(const std::string& dll, bool delay_loaded = false);

// A .ico file holding one 32-bit image per size, each filled with `shade` so that images from
// different icons differ.
std::string make_icon(const std::vector<int>& sizes, uint8_t shade);

// The image data of each entry of a .ico file, in order.
std::vector<std::string> icon_images(const std::string& ico);

struct PackRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs build/bin/talven-pack (or `program`) with `args`, in this environment or, when given, in
// `environment` alone; stdout and stderr go to files, not terminals.
PackRun run_pack(const std::vector<std::string>& args, const std::string& program = TALVEN_PACK,
                 const std::vector<std::string>* environment = nullptr);

// A "png" or "bmp" file of `width` x `height` pixels, written by stb_image_write: pixel (x, y) is
// test_image_pixel(x, y), opaque in a BMP, which keeps no alpha.
std::string make_image(const std::string& format, int width, int height);

// The RGBA of a test image's pixel (x, y).
uint32_t test_image_pixel(int x, int y);
