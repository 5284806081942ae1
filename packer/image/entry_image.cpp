#include "image/entry_image.h"

#include "host/pack_error.h"
#include "host/text_paths.h"
#include "image/pe_image.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t machine_x86_64 = 0x8664;
constexpr uint16_t machine_i386 = 0x014C;
constexpr uint16_t machine_arm64 = 0xAA64;
constexpr uint16_t subsystem_gui = 2;
constexpr uint16_t subsystem_console = 3;
constexpr uint16_t executable_image = 0x0002;  // IMAGE_FILE_EXECUTABLE_IMAGE

void check_library(const PeImage& image, const std::string& shown_name) {
  std::string refused = "the entry '" + shown_name + "' is not an x86-64 DLL: ";
  if (!image.is_x86_64()) {
    throw PackError(refused + "it is built for " + machine_name(image.machine));
  }
  if (!image.exports_name("run_code")) {
    std::string hint;
    if (std::optional<std::string> mangled = mangled_run_code(image)) {
      hint = ": it exports the C++ name '" + *mangled + "'; declare run_code extern \"C\"";
    }
    throw PackError("the entry '" + shown_name + "' does not export run_code" + hint);
  }
}

// Empty when a 64-bit Windows can start `image` as a program, else why not.
std::string program_problem(const PeImage& image) {
  if ((image.characteristics & executable_image) == 0) {
    return "it is not marked as an executable image";
  }
  bool startable = (image.machine == machine_x86_64 && image.is_64_bit) ||
                   (image.machine == machine_arm64 && image.is_64_bit) ||
                   (image.machine == machine_i386 && !image.is_64_bit);
  if (!startable) {
    return "it is built for " + machine_name(image.machine) +
           ", which a 64-bit Windows does not start";
  }
  if (image.subsystem != subsystem_gui && image.subsystem != subsystem_console) {
    return "it is neither a GUI nor a console program (subsystem " +
           std::to_string(image.subsystem) + ")";
  }
  return "";
}

EntryImage check_entry_image(std::optional<PeImage> image, const std::string& why,
                             const std::string& shown_name) {
  if (!image) {
    throw PackError("the entry '" + shown_name +
                    "' is neither an x86-64 DLL nor a Windows program: " + why);
  }
  if (image->is_dll()) {
    check_library(*image, shown_name);
    return {EntryType::library, std::move(*image)};
  }
  if (std::string problem = program_problem(*image); !problem.empty()) {
    throw PackError("the entry '" + shown_name +
                    "' is not a program Windows can start: " + problem);
  }
  return {EntryType::program, std::move(*image)};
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

bool exports_run_code(const fs::path& path) {
  std::optional<PeImage> image = read_pe_image(path);
  return image && image->is_x86_64() && image->is_dll() && image->exports_name("run_code");
}

bool is_program_entry(const fs::path& path) {
  std::optional<PeImage> image = read_pe_image(path);
  return image && !image->is_dll() && program_problem(*image).empty();
}

EntryImage check_entry(const fs::path& path, const std::string& shown_name) {
  std::string why;
  std::optional<PeImage> image = read_pe_image(path, &why);
  return check_entry_image(std::move(image), why, shown_name);
}

EntryImage check_entry_bytes(std::string bytes, const std::string& shown_name) {
  std::string why;
  std::optional<PeImage> image = parse_pe_image(std::move(bytes), &why);
  return check_entry_image(std::move(image), why, shown_name);
}

const char* entry_type_name(EntryType kind) {
  return kind == EntryType::program ? "program" : "library";
}
