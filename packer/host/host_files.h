// The files talven-pack reads and writes, safely on every host: it reads only regular files (never
// a pipe or a device that could block it or never end), and it creates its outputs as new files,
// never opening one that is already there or writing through a link.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A regular file open for reading, read in pieces through the caller's buffer, so that no file is
// ever held whole in memory.
//   takes: a path (links followed) and what the file is, for messages ("the block");
//   gives: its size and identity as opened, and its bytes at any offset;
//   fails: PackError "cannot read <what> '<path>': <reason>" when it cannot be opened, is not a
//          regular file (never blocking on a pipe) or a read fails; reads past its end are
//          failures too, reported as "it ends at byte N".
class InputFile {
 public:
  InputFile(const std::filesystem::path& path, const std::string& what);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Its size when it was opened.
  uint64_t size() const { return size_; }
  // Up to `count` bytes at `offset`, fewer only at the end of the file (0 past it).
  size_t read_some_at(uint64_t offset, void* data, size_t count);
  // Exactly `count` bytes at `offset`.
  void read_at(uint64_t offset, void* data, size_t count);
  // Up to `count` bytes from where the last sequential read ended; 0 at the end.
  size_t read(void* data, size_t count);
  // Throws "cannot read ... : <reason>" for the caller's own finding about the file.
  [[noreturn]] void fail(const std::string& reason) const;

 private:
  std::string failure_;  // "cannot read <what> '<path>': "
  intptr_t handle_;      // a file descriptor, or a Windows HANDLE
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// Bytes to read in pieces: a string (not copied: it must outlive the source) or a range of an
// open file.
//   gives: its size and, on demand, exactly the bytes asked for at an offset within it;
//   fails: PackError from the file when it cannot give them.
class ByteSource {
 public:
  explicit ByteSource(const std::string& bytes) : bytes_(&bytes), size_(bytes.size()) {}
  ByteSource(InputFile& file, uint64_t offset, uint64_t size)
      : file_(&file), offset_(offset), size_(size) {}
  uint64_t size() const { return size_; }
  void read(uint64_t at, void* data, size_t count) const;

 private:
  const std::string* bytes_ = nullptr;
  InputFile* file_ = nullptr;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
};

// The whole content of `path` (links followed), for the small files that are used whole (icons,
// manifests, kit images). Throws PackError as InputFile does.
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

// Where bytes go as they are made or read, piece by piece, in order.
using ByteSink = std::function<void(const char* data, size_t size)>;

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
