// Helpers of the benchmark driver: the clock, whole trees held in memory, the reference writer and
// the plain recursive delete, and the one output format (lines "R TEST LABEL METRIC VALUE").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows_api.h"

// The performance counter, and a span of it in milliseconds.
uint64_t counter_now();
double counter_ms(uint64_t ticks);

// One line of results for bench/run to collect.
void report(const char* test, const std::wstring& label, const char* metric, double value);

// Ends the driver with a message on stderr (exit code 3).
[[noreturn]] void fail(const char* format, ...);

struct AppFile {
  std::wstring name;  // relative, backslash-separated
  std::string bytes;
};

// Every file below `root`, in the packer's order: the DLL directly in `root` first, then the rest
// by extension, then by relative path.
std::vector<AppFile> load_tree(const std::wstring& root);
std::string load_file(const std::wstring& path);

// A file mapped for reading, as the launcher's image maps its payload: file-backed pages, read
// from the page cache on first touch.
class MappedFile {
 public:
  explicit MappedFile(const std::wstring& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE, mapping_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The reference writer: the files below `root` (which must not exist yet), each directory made once
// with CreateDirectoryW, each file with CreateFileW as the launcher opens it and 32 KiB WriteFile
// calls.
void write_tree(const std::wstring& root, const std::vector<AppFile>& files);

// The reference delete: FindFirstFileW/FindNextFileW, DeleteFileW and RemoveDirectoryW, depth
// first.
bool plain_delete(const std::wstring& path);

void make_directory(const std::wstring& path);
size_t count_entries(const std::wstring& directory);
bool exists(const std::wstring& path);
