// The libraries an x86-64 or i386 image names in its import table, read straight from the file:
// what the loader will look for when the image is loaded.
#pragma once

// A module name of the import table: a file name, which MAX_PATH bounds.
inline constexpr unsigned long image_module_name_capacity = 261;

enum class ImageImports { unreadable, not_an_image, read };

// Calls `visit(name, context)` for each module that the image at `path` imports, in table order,
// leaving out API sets and names that are not plain ASCII file names; stops early when `visit`
// returns true, and `stopped` then says so. `unreadable` when the file cannot be opened or mapped
// (a file that cannot be read now is not known to be wrong), `not_an_image` for an empty file or
// anything that is not an x86-64 or i386 image.
ImageImports read_image_imports(const wchar_t* path,
                                bool (*visit)(const wchar_t* name, void* context), void* context,
                                bool& stopped);
