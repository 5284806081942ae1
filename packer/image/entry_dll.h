// The application's entry: an x86-64 DLL that exports run_code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "image/pe_image.h"

// Throws PackError unless `path` is an x86-64 DLL that exports "run_code" (exact case), saying why:
// not a PE image, built for another machine, a program rather than a DLL, or run_code missing (with
// a hint when it is exported under its C++ name).
void check_entry_dll(const std::filesystem::path& path, const std::string& shown_name);

// The same for the bytes of a DLL.
void check_entry_dll_bytes(std::string bytes, const std::string& shown_name);

// Whether `path` is an x86-64 DLL that exports "run_code".
bool exports_run_code(const std::filesystem::path& path);

// The export of `image` that is run_code under a C++ name (a declaration without extern "C").
std::optional<std::string> mangled_run_code(const PeImage& image);
