// Turns an application folder into the ordered list of payload entries, refusing what Windows
// could not create or the payload could not hold.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/utf16.h"
#include "image/entry_image.h"
#include "payload/payload_writer.h"

// Hears what the user should know but does not stop the pack: one line, without a newline.
using Warning = std::function<void(const std::string&)>;

// Every regular file below `app_dir`, symbolic links followed: the entry first (`entry`, a name
// below the folder in any letter case, '/' or '\\' between folders; else the only .dll at the top
// that exports run_code or, failing that, the only program there, which `note` hears of; a library
// entry must lie at the top), then the others in a stable sorted order. `chosen`, when given,
// receives the entry's kind and image.
// Files that are one of `never_pack` (compared as files, not by path) are left out. Tells `warn`,
// in path order, of links that lead out of the folder and of what is skipped (pipes, sockets,
// devices). Throws PackError with the reason when the folder is missing or holds no file, a file
// cannot be read, a link leads nowhere or back into its own folder, the entry is missing, of
// neither kind (check_entry) or not to be told among the candidates, or check_entry_names refuses
// the names, and Interrupted on a stop signal.
std::vector<PayloadEntry> collect_app_files(
    const std::filesystem::path& app_dir, const std::optional<std::string>& entry,
    const std::vector<std::filesystem::path>& never_pack = {}, const Warning& warn = nullptr,
    const Warning& note = nullptr, EntryImage* chosen = nullptr);
