// What a packed program's launcher takes from the program's own resources, so that the packed file
// looks and asks like the program: its icon, its version information and its execution level.
#pragma once

#include <optional>
#include <string>

#include "image/pe_image.h"
#include "image/version_info.h"

// The program's first icon group with every image it names, as the bytes of a .ico file; nullopt
// when it has none, or the group names an image it does not carry.
std::optional<std::string> program_icon(const PeImage& program);

// The strings of the program's version resource (its first string table) and its fixed file and
// product versions; empty when it has none or the resource is malformed.
VersionInfo program_version_info(const PeImage& program);

// `program`'s version information with every key of `given` replacing the program's own (the
// fixed versions too, for FileVersion and ProductVersion) and the other keys kept.
VersionInfo merged_version_info(const VersionInfo& program, const VersionInfo& given);

// "requireAdministrator" or "highestAvailable" when the program's manifest asks for that level;
// nullopt for asInvoker, no level or no manifest.
std::optional<std::string> program_execution_level(const PeImage& program);

// The same for the text of a manifest.
std::optional<std::string> manifest_execution_level(const std::string& manifest);

// `manifest` (the kit's default, which asks for asInvoker) asking for `level` instead. Throws
// PackError when it names no asInvoker level to replace.
std::string manifest_with_execution_level(const std::string& manifest, const std::string& level);
