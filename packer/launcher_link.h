// Links a launcher executable around a payload block with the MinGW-w64 toolchain and the kit
// that the Windows build leaves next to talven-pack (build/lib/talven).
#pragma once

#include <filesystem>
#include <optional>

// Where the kit lies: next to the running talven-pack, in ../lib/talven.
std::filesystem::path default_kit_directory();

// Links `payload_block` (a file holding the whole block) into a launcher written at `output`, with
// `icon` (a .ico file) in place of the default one. The output appears whole or not at all.
// Throws PackError with the reason.
void link_launcher(const std::filesystem::path& kit, const std::filesystem::path& payload_block,
                   const std::optional<std::filesystem::path>& icon,
                   const std::filesystem::path& output);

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
