#include "image/entry_dll.h"

#include "host/pack_error.h"
#include "host/text_paths.h"
#include "image/pe_image.h"

namespace fs = std::filesystem;

namespace {

void check_entry_image(const std::optional<PeImage>& image, const std::string& why,
                       const std::string& shown_name) {
  std::string refused = "the entry '" + shown_name + "' is not an x86-64 DLL: ";
  if (!image) {
    throw PackError(refused + why);
  }
  if (!image->is_x86_64()) {
    throw PackError(refused + "it is built for " + machine_name(image->machine));
  }
  if (!image->is_dll()) {
    throw PackError(
        refused +
        "it is a program, not a DLL (build it as a DLL: -shared with MinGW-w64, /LD with MSVC)");
  }
  if (!image->exports_name("run_code")) {
    std::string hint;
    if (std::optional<std::string> mangled = mangled_run_code(*image)) {
      hint = ": it exports the C++ name '" + *mangled + "'; declare run_code extern \"C\"";
    }
    throw PackError("the entry '" + shown_name + "' does not export run_code" + hint);
  }
}

}  // namespace

std::optional<std::string> mangled_run_code(const PeImage& image) {
  for (const std::string& name : image.exports) {
    // Itanium (MinGW-w64: _Z8run_codeiPPwPKw) and Microsoft (?run_code@@YAHHPEAPEA_WPEB_W@Z).
    if (name.starts_with("_Z8run_code") || name.starts_with("?run_code@")) {
      return name;
    }
  }
  return std::nullopt;
}

bool exports_run_code(const std::filesystem::path& path) {
  std::optional<PeImage> image = read_pe_image(path);
  return image && image->is_x86_64() && image->is_dll() && image->exports_name("run_code");
}

void check_entry_dll(const fs::path& path, const std::string& shown_name) {
  std::string why;
  auto image = read_pe_image(path, &why);
  check_entry_image(image, why, shown_name);
}

void check_entry_dll_bytes(std::string bytes, const std::string& shown_name) {
  std::string why;
  auto image = parse_pe_image(std::move(bytes), &why);
  check_entry_image(image, why, shown_name);
}
