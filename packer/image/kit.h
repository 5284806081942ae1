// The launcher kit: what talven-pack writes launchers from, in lib/talven beside bin/talven-pack.
// Two finished launcher images without a payload (GUI and console), the default icon and the
// default manifest.
#pragma once

#include <filesystem>
#include <string>

struct Kit {
  std::filesystem::path directory;
  std::string gui_image;      // launcher-gui.exe
  std::string console_image;  // launcher-console.exe
  std::string icon;           // app.ico
  std::string manifest;       // launcher.manifest
  std::string version;        // what the images' marker names
};

// Where the kit lies: next to the running talven-pack, in ../lib/talven.
std::filesystem::path default_kit_directory();

// Reads and checks the kit in `directory`. Throws PackError with one line when a file is missing
// or cannot be read, an image is not a launcher image without payload (an x86-64 executable for
// its subsystem, with the marker, without a payload or resource section, without a signature or
// data after its sections), or the marker names another version than this talven-pack's.
Kit load_kit(const std::filesystem::path& directory);
