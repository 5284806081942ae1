// The application's entry: an x86-64 DLL that exports run_code.
#pragma once

#include <filesystem>
#include <string>

// Throws PackError unless `path` is an x86-64 DLL that exports "run_code" (exact case).
void check_entry_dll(const std::filesystem::path& path, const std::string& shown_name);

// The same for the bytes of a DLL.
void check_entry_dll_bytes(std::string bytes, const std::string& shown_name);
