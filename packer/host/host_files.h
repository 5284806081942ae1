// The files talven-pack reads and writes, safely on every host: it reads only regular files (never
// a pipe or a device that could block it or never end), and it creates its outputs as new files,
// never opening one that is already there or writing through a link.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// The whole content of `path` (links followed). Throws PackError "cannot read <what> '<path>': ..."
// when it cannot be opened or read, or is not a regular file; never blocks on a pipe.
std::string read_regular_file(const std::filesystem::path& path, const std::string& what);

// Which file a path leads to (links followed): the same identity means the same file, whatever
// the path's spelling, links or hard links.
struct FileIdentity {
  uint64_t device;
  uint64_t index;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`, or nullopt when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Opens `path` for reading (without blocking on a pipe) and gives the identity of what it opened.
// Throws PackError "cannot read '<shown>': <reason>" when it cannot be opened.
FileIdentity readable_file_identity(const std::filesystem::path& path, const std::string& shown);

// Whether `path` is itself a link, not following it: a symbolic link, and on Windows any reparse
// point (a junction among them). False when nothing is there.
bool is_link(const std::filesystem::path& path);

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using OutputFile = std::unique_ptr<FILE, FileCloser>;

// Creates `path` as a new, empty file open for binary writing: never a file that exists already,
// never through a link. Throws PackError "cannot write '<path>': <reason>".
OutputFile create_new_file(const std::filesystem::path& path);

// Moves the write position of `file` to `offset` from its start; false when it cannot.
bool seek_output(FILE* file, uint64_t offset);

// Why new files cannot be made in the folder `dir`, or nullopt when they can, as far as its access
// rights tell.
std::optional<std::string> folder_write_problem(const std::filesystem::path& dir);

// This process's identifier, which keeps two packs' temporary names apart.
unsigned long current_process_id();

// The system's text for the last failed call (errno, or GetLastError on Windows).
std::string last_error_text();
