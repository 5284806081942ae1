// Files and folders for tests: scratch folders with a sentinel, fixtures made by the host build,
// and whole-file reads and writes with wide (any length, any character) paths.
#pragma once

#include <string>
#include <vector>

// A fresh folder under this process's temporary folder, holding `tmp\` (to use as a started
// launcher's TMP and TEMP) and `sentinel.txt`, which nothing may delete. Removed with everything
// below it when the object goes.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring temp() const { return path_ + L"\\tmp"; }
  bool sentinel_intact() const;
  // Entries directly in tmp\ (what a launcher left behind).
  std::vector<std::wstring> temp_entries() const;

 private:
  std::wstring path_;
};

// The host build's fixtures: TALVEN_TEST_DATA\<relative>.
std::wstring fixture_path(const std::wstring& relative);

bool read_file(const std::wstring& path, std::string& bytes);
std::string read_file(const std::wstring& path);  // fails the test when unreadable
void write_file(const std::wstring& path, const std::string& bytes);
bool path_exists(const std::wstring& path);
// "\\?\" form of an absolute path, for paths beyond MAX_PATH.
std::wstring long_path(const std::wstring& path);
// Creates every missing folder of `path` (long paths allowed).
void create_directories(const std::wstring& path);
// Names of the entries directly in a folder.
std::vector<std::wstring> list_directory(const std::wstring& path);

// UTF-8 for messages and comparisons.
std::string narrow(const std::wstring& text);
std::wstring widen(const std::string& utf8);
