// Packed launchers as files: written from a kit image with the payload section and the resources
// added, and read back for --list, --verify and --extract.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "host/host_files.h"
#include "image/kit.h"
#include "image/version_info.h"

// The Windows subsystem of a launcher: a GUI program (no console of its own) or a console program,
// which a command prompt waits for and which shares its console.
enum class Subsystem { gui, console };

struct LauncherContents {
  Subsystem subsystem = Subsystem::gui;
  std::string icon;           // a checked .ico file's bytes; empty: the kit's
  std::string manifest;       // a checked manifest; empty: the kit's
  VersionInfo version;        // no version resource when empty
  std::string launch_record;  // the record's bytes; empty: an all-zero record (temporary mode)
  std::string splash;         // the splash resource's bytes (image/splash.h); empty: none
};

// Throws PackError, naming why, unless `image` is an image that payload and resource sections can
// be added to: 64-bit PE headers with room for two more section headers, no certificate, and
// nothing after its last section's data.
void check_image_layout(const std::string& image);

// Writes the launcher to `output` front to back, without ever holding the block:
//   takes: the kit's image for the subsystem, `write_block`, which hands the payload block's bytes
//          in order to the sink it is given (they go straight into the payload section), and
//          `record_of`, asked once the block is complete for the launch record (a cache-mode
//          record names the block's digest); null: contents.launch_record;
//   gives: the image with the payload section (a header, the block, the record) and the resource
//          section added, and the header fields that change (section count, sizes, resource
//          directory, subsystem, checksum) written last; the same inputs give the same bytes;
//   fails: PackError on a failed write or an image that would reach 2 GiB, Interrupted on a stop
//          signal, or whatever `write_block` throws; `output` may then hold a partial file, which
//          the caller removes.
void write_launcher(const Kit& kit, const LauncherContents& contents,
                    const std::filesystem::path& output,
                    const std::function<void(const ByteSink&)>& write_block,
                    const std::function<std::string()>& record_of);

// The same with the block read from the file `payload_block` and contents.launch_record.
void write_launcher(const Kit& kit, const std::filesystem::path& payload_block,
                    const LauncherContents& contents, const std::filesystem::path& output);

// A launcher that talven-pack wrote, open for reading its payload section in pieces: only its
// headers, the section's header and what the caller asks for are read.
//   takes: the launcher's path;
//   gives: its payload block as a ByteSource over the open file, and its launch record;
//   fails: PackError when the file cannot be read, is not a PE image, carries no payload section
//          or one that its own header does not fit.
class PackedLauncher {
 public:
  explicit PackedLauncher(const std::filesystem::path& launcher);
  uint64_t block_size() const { return block_size_; }
  ByteSource block();
  std::string launch_record();

 private:
  std::string path_;
  InputFile file_;
  uint64_t section_offset_ = 0;
  uint64_t block_size_ = 0;
};

// The payload block carried by a launcher that talven-pack wrote, whole (for small launchers and
// tests). Throws PackError as PackedLauncher does.
std::string extract_payload_block(const std::filesystem::path& launcher);

// The launch record after the block in the launcher's payload section. Throws PackError as
// PackedLauncher does.
std::string extract_launch_record(const std::filesystem::path& launcher);
