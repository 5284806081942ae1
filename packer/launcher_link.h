// Links a launcher executable around a payload block with the MinGW-w64 toolchain and the kit
// that the Windows build leaves next to talven-pack (build/lib/talven).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "version_info.h"

// Where the kit lies: next to the running talven-pack, in ../lib/talven.
std::filesystem::path default_kit_directory();

// Throws PackError unless every file of the kit is in `kit`.
void check_kit(const std::filesystem::path& kit);

// The Windows subsystem a launcher is linked for: a GUI program (no console of its own) or a
// console program, which a command prompt waits for and which shares its console.
enum class Subsystem { gui, console };

// Links `payload_block` (a file holding the whole block) and `launch_record` (the record's bytes;
// empty for temporary mode) into a launcher for `subsystem` written at `output`, with `icon` (the
// bytes of a .ico file) in place of the default one and, unless `version` is empty, a version
// resource. Throws PackError with the reason, or Interrupted when a stop signal arrives while a
// tool runs (the tool is then killed); `output` may then hold a partial file, which the caller
// removes.
void link_launcher(const std::filesystem::path& kit, const std::filesystem::path& payload_block,
                   const std::optional<std::string>& icon, const std::filesystem::path& output,
                   Subsystem subsystem = Subsystem::gui, const std::string& launch_record = "",
                   const VersionInfo& version = {});

// The bytes of the icon file `icon`. Throws PackError unless it is a readable regular file that
// starts like a Windows .ico file.
std::string read_icon_file(const std::filesystem::path& icon);

// A directory of its own under the system's temporary directory, removed with everything in it
// when the object goes.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
