// Packed launchers as files: written from a kit image with the payload section and the resources
// added, and read back for --list, --verify and --extract.
#pragma once

#include <filesystem>
#include <string>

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

// Writes the launcher to `output`: the kit's image for the subsystem, then the payload section
// (the block from the file `payload_block`, and the record) and the resource section, with the
// header fields that change (section count, sizes, resource directory, subsystem, checksum).
// The same inputs give the same bytes. Throws PackError on a failed read or write, and
// Interrupted on a stop signal; `output` may then hold a partial file, which the caller removes.
void write_launcher(const Kit& kit, const std::filesystem::path& payload_block,
                    const LauncherContents& contents, const std::filesystem::path& output);

// The payload block carried by a launcher that talven-pack wrote. Throws PackError when the file is
// not such a launcher.
std::string extract_payload_block(const std::filesystem::path& launcher);

// The launch record after the block in the launcher's payload section. Throws PackError when the
// file is not a launcher that talven-pack wrote.
std::string extract_launch_record(const std::filesystem::path& launcher);
