// Turns an application folder into the ordered list of payload entries, refusing what Windows
// could not create or the payload could not hold.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "payload_writer.h"
#include "utf16.h"

// Why a backslash-separated entry name cannot be written on Windows or held by the payload
// (reserved device name, forbidden character, trailing dot or space, empty component, 1024 units
// or more), or nullopt when it is fine.
std::optional<std::string> entry_name_problem(const std::u16string& name);

// Throws PackError naming the first name that Windows cannot create or the payload cannot hold
// (see entry_name_problem), or two names that would land on one file or folder on Windows because
// they differ only in letter case.
void check_entry_names(const std::vector<std::u16string>& names);

// Hears what the user should know but does not stop the pack: one line, without a newline.
using Warning = std::function<void(const std::string&)>;

// Every regular file below `app_dir`, symbolic links followed: the entry DLL first (`entry`, a
// name directly in the folder in any letter case, or else the only .dll there), then the others
// in a stable sorted order. Files that are one of `never_pack` (compared as files, not by path) are
// left out. Tells `warn`, in path order, of links that lead out of the folder and of what is
// skipped (pipes, sockets, devices). Throws PackError with the reason when the folder is missing or
// holds no file, a file cannot be read, a link leads nowhere or back into its own folder, the entry
// is missing or not an x86-64 DLL exporting run_code, or check_entry_names refuses the names, and
// Interrupted on a stop signal.
std::vector<PayloadEntry> collect_app_files(
    const std::filesystem::path& app_dir, const std::optional<std::string>& entry,
    const std::vector<std::filesystem::path>& never_pack = {}, const Warning& warn = nullptr);

// Throws PackError unless `path` is an x86-64 DLL that exports "run_code" (exact case).
void check_entry_dll(const std::filesystem::path& path, const std::string& shown_name);
// The same for the bytes of a DLL.
void check_entry_dll_bytes(std::string bytes, const std::string& shown_name);
