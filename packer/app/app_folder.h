// Turns an application folder into the ordered list of payload entries, refusing what Windows
// could not create or the payload could not hold.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/utf16.h"
#include "payload/payload_writer.h"

// Hears what the user should know but does not stop the pack: one line, without a newline.
using Warning = std::function<void(const std::string&)>;

// Every regular file below `app_dir`, symbolic links followed: the entry DLL first (`entry`, a
// name directly in the folder in any letter case; else the only .dll there, or of several the only
// one that exports run_code, which `note` hears of), then the others in a stable sorted order.
// Files that are one of `never_pack` (compared as files, not by path) are left out. Tells `warn`,
// in path order, of links that lead out of the folder and of what is skipped (pipes, sockets,
// devices). Throws PackError with the reason when the folder is missing or holds no file, a file
// cannot be read, a link leads nowhere or back into its own folder, the entry is missing, not an
// x86-64 DLL exporting run_code or not to be told among several, or check_entry_names refuses the
// names, and Interrupted on a stop signal.
std::vector<PayloadEntry> collect_app_files(
    const std::filesystem::path& app_dir, const std::optional<std::string>& entry,
    const std::vector<std::filesystem::path>& never_pack = {}, const Warning& warn = nullptr,
    const Warning& note = nullptr);
