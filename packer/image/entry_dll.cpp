/*
 * Reads a PE image from a path or from bytes and hands the result to one shared check, so both
 * ways in apply the same rules and give the same messages.
 */
#include "image/entry_dll.h"

#include "host/pack_error.h"
#include "host/text_paths.h"
#include "image/pe_image.h"

namespace fs = std::filesystem;

namespace {

void check_entry_image(const std::optional<PeImage>& image, const std::string& why,
                       const std::string& shown_name) {
  // This test comes first because the later ones dereference the image; `why` holds the reader's
  // reason when there is none.
  if (!image) {
    throw PackError("the entry '" + shown_name + "' is not an x86-64 DLL: " + why);
  }
  if (!image->is_x86_64() || !image->is_dll()) {
    throw PackError("the entry '" + shown_name + "' is not an x86-64 DLL");
  }
  if (!image->exports_name("run_code")) {
    throw PackError("the entry '" + shown_name + "' does not export run_code");
  }
}

}  // namespace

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
