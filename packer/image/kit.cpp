/*
 * Loads a kit's four files into memory and checks both launcher images before handing the kit out.
 * Each image is parsed, tested for its kind, sections and layout, and then matched by its marker
 * against this program's version. The first failure throws, so a caller gets a complete kit or
 * none.
 */
#include "image/kit.h"

#include "host/host_files.h"
#include "host/own_path.h"
#include "host/pack_error.h"
#include "host/text_paths.h"
#include "image/launcher_image.h"
#include "image/pe_image.h"
#include "talven_version.h"

namespace fs = std::filesystem;

namespace {

// A failed status query gives false here instead of throwing, so it is reported as a missing file
// too.
std::string read_kit_file(const fs::path& directory, const char* name) {
  std::error_code error;
  if (!fs::is_regular_file(directory / name, error)) {
    throw PackError("no launcher kit in '" + utf8_of(directory) + "' (" + name +
                    " is missing); build the project, or reinstall talven-pack");
  }
  return read_regular_file(directory / name, "the launcher kit's file");
}

// The version named by the image's marker, or nullopt when it has none.
std::optional<std::string> marker_version(const std::string& image) {
  const std::string marker = TALVEN_KIT_MARKER;
  size_t at = image.find(marker);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  // The version runs from the marker's end to the next zero byte. Without one within 32
  // characters, the image counts as having no marker.
  size_t start = at + marker.size(), end = image.find('\0', start);
  if (end == std::string::npos || end - start > 32) {
    return std::nullopt;
  }
  return image.substr(start, end - start);
}

std::string check_image(const fs::path& directory, const char* name, const std::string& bytes,
                        uint16_t subsystem) {
  std::string shown = "the launcher kit in '" + utf8_of(directory) + "' is damaged: " + name;
  std::string why;
  std::optional<PeImage> image = parse_pe_image(bytes, &why);
  if (!image) {
    throw PackError(shown + " is not a launcher image (" + why + ")");
  }
  if (!image->is_x86_64() || image->is_dll() || image->subsystem != subsystem) {
    throw PackError(shown + " is not a launcher image for its subsystem");
  }
  if (image->section(".talven") != nullptr || image->section(".rsrc") != nullptr) {
    throw PackError(shown + " already carries a payload or resources");
  }
  // The same layout rules that write_launcher applies, run early; the wrapped message names the
  // kit's directory and file.
  try {
    check_image_layout(bytes);
  } catch (const PackError& error) {
    throw PackError(shown + " cannot take a payload (" + error.what() + ")");
  }
  std::optional<std::string> version = marker_version(bytes);
  if (!version) {
    throw PackError(shown + " carries no launcher marker");
  }
  if (*version != TALVEN_VERSION) {
    throw PackError("the launcher kit in '" + utf8_of(directory) + "' is of version " + *version +
                    ", and this talven-pack of version " TALVEN_VERSION
                    "; install the two together");
  }
  return *version;
}

}  // namespace

fs::path default_kit_directory() {
  // From /opt/t/bin/talven-pack, the two parent steps lead to /opt/t and the result is
  // /opt/t/lib/talven.
  return own_executable_path().parent_path().parent_path() / "lib" / "talven";
}

Kit load_kit(const fs::path& directory) {
  Kit kit;
  kit.directory = directory;
  kit.gui_image = read_kit_file(directory, "launcher-gui.exe");
  kit.console_image = read_kit_file(directory, "launcher-console.exe");
  kit.icon = read_kit_file(directory, "app.ico");
  kit.manifest = read_kit_file(directory, "launcher.manifest");
  // 2 is the GUI subsystem and 3 the console one. The second result can be dropped: check_image
  // returns only a version equal to TALVEN_VERSION.
  kit.version = check_image(directory, "launcher-gui.exe", kit.gui_image, 2);
  check_image(directory, "launcher-console.exe", kit.console_image, 3);
  return kit;
}
