// The libraries an x86-64 or i386 image names in its import table, read straight from the file:
// what the loader will look for when the image is loaded.
#pragma once

#include <cstdint>

// A module name of the import table: a file name, which MAX_PATH bounds.
inline constexpr unsigned long image_module_name_capacity = 261;

enum class ImageImports { unreadable, not_an_image, read };

// Calls `visit(name, context)` for each module that the image at `path` imports, in table order,
// leaving out API sets and names that are not plain ASCII file names; stops early when `visit`
// returns true, and `stopped` then says so. `unreadable` when the file cannot be opened or mapped
// (a file that cannot be read now is not known to be wrong), `not_an_image` for an empty file or
// anything that is not an x86-64 or i386 image.
// `machine`, when given, receives the image's COFF machine (0 unless the result is `read`).
ImageImports read_image_imports(const wchar_t* path,
                                bool (*visit)(const wchar_t* name, void* context), void* context,
                                bool& stopped, uint16_t* machine = nullptr);

// The COFF machine the file header of the image at `path` names; 0 when it is no PE image that can
// be read.
uint16_t image_machine(const wchar_t* path);
