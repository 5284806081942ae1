// Reading the files a user names, safely: only regular files, never a pipe or a device that could
// block the packer or never end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

// The whole content of `path` (links followed). Throws PackError "cannot read <what> '<path>': ..."
// when it cannot be opened or read, or is not a regular file; never blocks on a pipe.
std::string read_regular_file(const std::filesystem::path& path, const std::string& what);

// Which file a path leads to (links followed): the same identity means the same file, whatever
// the path's spelling, links or hard links.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`, or nullopt when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
