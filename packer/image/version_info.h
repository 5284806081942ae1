// The version resource that Windows shows in an executable's properties (--version-info).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct VersionInfo {
  std::vector<std::pair<std::string, std::string>> strings;  // key and UTF-8 value, as given
  std::array<uint16_t, 4> file_version{};                    // from FileVersion, zeros without it
  std::array<uint16_t, 4> product_version{};                 // from ProductVersion

  bool empty() const { return strings.empty(); }
};

// The keys --version-info accepts, in the order --help lists them.
extern const char* const version_info_keys[8];

// Adds one "KEY=VALUE" to `info`. Throws PackError when the key is unknown or given twice, the
// value is not UTF-8 or holds a control character (C0, DEL or C1) or a bidirectional override or
// isolate, the values no longer fit the resource's 16-bit lengths, or a FileVersion or
// ProductVersion is not one to four numbers from 0 to 65535 separated by dots.
void add_version_info(VersionInfo& info, const std::string& argument);

// The bytes of the VS_VERSIONINFO resource (id 1, US English, UTF-16 strings) for `info`.
std::string version_resource(const VersionInfo& info);
