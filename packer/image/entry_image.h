// The application's entry, the payload's first file, of one of two kinds:
// - a library: an x86-64 DLL that exports run_code, which the launcher loads and calls itself;
// - a program: a Windows program (a PE image that is not a DLL) for a machine that a 64-bit
//   Windows can start (x86-64; i386 through WOW64; ARM64 on ARM64 Windows), started as a child.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "image/pe_image.h"
#include "launch_record.h"

struct EntryImage {
  EntryType kind = EntryType::library;
  PeImage image;
};

// The entry at `path` (or in `bytes`), by what it is.
// Takes: the file, and the name to show in a refusal.
// Gives: its kind and parsed image.
// Fails: throws PackError saying why it is neither kind: not a PE image; a DLL built for another
// machine or without run_code (with a hint when it is exported under its C++ name); a program for
// a machine no 64-bit Windows starts, or for another subsystem than a GUI or console one.
EntryImage check_entry(const std::filesystem::path& path, const std::string& shown_name);
EntryImage check_entry_bytes(std::string bytes, const std::string& shown_name);

// Whether `path` is an x86-64 DLL that exports "run_code".
bool exports_run_code(const std::filesystem::path& path);

// Whether `path` is a program that check_entry takes.
bool is_program_entry(const std::filesystem::path& path);

// The export of `image` that is run_code under a C++ name (a declaration without extern "C").
std::optional<std::string> mangled_run_code(const PeImage& image);

// "library" or "program", as --list and --verify name the kinds.
const char* entry_type_name(EntryType kind);
