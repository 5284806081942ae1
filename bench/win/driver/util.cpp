/*
 * Gives the benchmark commands their clock, their output rows, their fatal exit and their file
 * handling. Trees are loaded fully into memory by `load_tree` and written back by `write_tree`, so
 * disk reads stay out of a timed write. Most failures end the process through `fail`, and the code
 * after such a check relies on it not returning. `plain_delete`, `count_entries` and `exists`
 * instead give their caller a plain result.
 */
#include "util.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>

uint64_t counter_now() {
  LARGE_INTEGER value;
  QueryPerformanceCounter(&value);
  return static_cast<uint64_t>(value.QuadPart);
}

double counter_ms(uint64_t ticks) {
  // The frequency is fixed while the system runs, so it is queried once. At 10 MHz, 25000 ticks
  // give 2.5 ms.
  static const double frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<double>(value.QuadPart);
  }();
  return 1000.0 * static_cast<double>(ticks) / frequency;
}

void report(const char* test, const std::wstring& label, const char* metric, double value) {
  printf("R %s %ls %s %.6f\n", test, label.c_str(), metric, value);
  // Output to a pipe is buffered in blocks; flushing lets a reader see each row as soon as it is
  // measured.
  fflush(stdout);
}

void fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fputs("bench: ", stderr);
  vfprintf(stderr, format, arguments);
  fputc('\n', stderr);
  va_end(arguments);
  // Ends the process without unwinding the callers, so their local destructors don't run and open
  // handles are left to the system.
  exit(3);
}

namespace {

// Directory listings include these two names. Following them would make the recursive walks
// re-enter the same directory or climb into its parent.
bool is_dot(const wchar_t* name) { return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0; }

// Walks depth first and stores names relative to `root`: `a.txt` found in `lib` becomes
// `lib\a.txt`. Directories add no element of their own, so empty ones are lost.
void collect(const std::wstring& root, const std::wstring& relative, std::vector<AppFile>& files) {
  WIN32_FIND_DATAW found;
  std::wstring base = relative.empty() ? root : root + L"\\" + relative;
  HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    fail("cannot list %ls", base.c_str());
  }
  do {
    if (is_dot(found.cFileName)) {
      continue;
    }
    std::wstring name = relative.empty() ? found.cFileName : relative + L"\\" + found.cFileName;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      collect(root, name, files);
    } else {
      files.push_back({name, load_file(root + L"\\" + name)});
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// The length test keeps the subtraction in range and rules out a file named just `.dll`. `App.DLL`
// qualifies, `lib\x.dll` does not.
bool is_top_level_dll(const std::wstring& name) {
  return name.find(L'\\') == std::wstring::npos && name.size() > 4 &&
         _wcsicmp(name.c_str() + name.size() - 4, L".dll") == 0;
}

}  // namespace

std::vector<AppFile> load_tree(const std::wstring& root) {
  std::vector<AppFile> files;
  collect(root, L"", files);
  // The packer's order: the DLL first, then by extension (ASCII case folded), then by path.
  auto kind = [](const std::wstring& name) {
    // Searching for the backslash too keeps a dot in a directory name from counting:
    // `lib.d\readme` stops at the backslash and has no extension, while `lib\b.PYD` gives `.pyd`.
    size_t dot = name.find_last_of(L".\\");
    std::wstring extension =
        dot == std::wstring::npos || name[dot] != L'.' ? L"" : name.substr(dot);
    for (wchar_t& c : extension) {
      c = c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c;
    }
    return extension;
  };
  // `b.txt`, `lib\a.pyd`, `LICENSE` and `app.dll` sort as `app.dll`, `LICENSE`, `lib\a.pyd`,
  // `b.txt`: an empty extension comes before the others.
  std::sort(files.begin(), files.end(), [&](const AppFile& a, const AppFile& b) {
    bool a_first = is_top_level_dll(a.name), b_first = is_top_level_dll(b.name);
    if (a_first != b_first) {
      return a_first;
    }
    std::wstring a_kind = kind(a.name), b_kind = kind(b.name);
    return a_kind != b_kind ? a_kind < b_kind : a.name < b.name;
  });
  return files;
}

MappedFile::MappedFile(const std::wstring& path) {
  file_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size;
  if (file_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(file_, &size)) {
    fail("cannot open %ls", path.c_str());
  }
  // Zero for both size halves maps the file at its current length. Windows refuses to map an empty
  // file, so that ends in the failure below.
  mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
  data_ = mapping_ ? static_cast<const uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0))
                   : nullptr;
  if (!data_) {
    fail("cannot map %ls (error %lu)", path.c_str(), GetLastError());
  }
  size_ = static_cast<size_t>(size.QuadPart);
}

// Releases in the reverse order of creation. Pointers obtained from `data()` are invalid from here
// on.
MappedFile::~MappedFile() {
  UnmapViewOfFile(data_);
  CloseHandle(mapping_);
  CloseHandle(file_);
}

std::string load_file(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    fail("cannot open %ls", path.c_str());
  }
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    // ReadFile takes a 32-bit count, so large files are read in pieces of at most 16 MiB: 40 MiB
    // takes 16, 16 and 8.
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 24));
    DWORD got = 0;
    // A successful read of 0 bytes means the file ended before the size found earlier; without
    // this test the loop would never finish.
    if (!ReadFile(file, bytes.data() + done, want, &got, nullptr) || got == 0) {
      fail("cannot read %ls", path.c_str());
    }
    done += got;
  }
  CloseHandle(file);
  return bytes;
}

void write_tree(const std::wstring& root, const std::vector<AppFile>& files) {
  constexpr DWORD chunk_size = 32768;
  std::set<std::wstring> made;
  auto make = [&](const std::wstring& directory) {
    // The set lets each directory be created just once. One that is already on disk is an error,
    // root included, so the tree is known to be new.
    if (made.insert(directory).second && !CreateDirectoryW(directory.c_str(), nullptr)) {
      fail("cannot create %ls (error %lu)", directory.c_str(), GetLastError());
    }
  };
  make(root);
  for (const AppFile& file : files) {
    // Creates the parents from the top down: for `a\b\c.txt` first `a`, then `a\b`.
    for (size_t at = file.name.find(L'\\'); at != std::wstring::npos;
         at = file.name.find(L'\\', at + 1)) {
      make(root + L"\\" + file.name.substr(0, at));
    }
    std::wstring path = root + L"\\" + file.name;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      fail("cannot create %ls (error %lu)", path.c_str(), GetLastError());
    }
    for (size_t done = 0; done < file.bytes.size(); done += chunk_size) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(file.bytes.size() - done, chunk_size));
      DWORD written = 0;
      if (!WriteFile(handle, file.bytes.data() + done, chunk, &written, nullptr)) {
        fail("cannot write %ls (error %lu)", path.c_str(), GetLastError());
      }
    }
    CloseHandle(handle);
  }
}

// Empties the directory depth first, because RemoveDirectoryW only takes an empty one. Failed
// deletions inside aren't checked singly; what they leave makes the final removal fail and the
// result false. A missing path also gives false.
bool plain_delete(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (is_dot(found.cFileName)) {
        continue;
      }
      std::wstring child = path + L"\\" + found.cFileName;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        plain_delete(child);
      } else {
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(search, &found));
    // Closed before the removal, since an open search handle can keep the directory in use.
    FindClose(search);
  }
  return RemoveDirectoryW(path.c_str()) != 0;
}

// Accepts a directory that is already there, unlike `write_tree`. Only the last level is created,
// so the parent must exist.
void make_directory(const std::wstring& path) {
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    fail("cannot create %ls (error %lu)", path.c_str(), GetLastError());
  }
}

// Counts direct children only, a subdirectory as one. A directory that can't be listed counts as
// 0.
size_t count_entries(const std::wstring& directory) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return 0;
  }
  size_t count = 0;
  do {
    count += is_dot(found.cFileName) ? 0 : 1;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return count;
}

// True for files and directories alike; a path whose attributes can't be read counts as absent.
bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
