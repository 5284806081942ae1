/*
 * Reads, writes and lists files for tests and owns the scratch folders they work in. The file
 * calls take their paths through long_path, so callers pass plain absolute paths with backslashes.
 * A ScratchDirectory makes its folders and sentinel when constructed, and its destructor checks
 * the sentinel before removing the tree. The bool read_file leaves a failure to its caller, while
 * the other one and write_file report it to GoogleTest.
 */
#include "files.h"

#include <gtest/gtest.h>

#include <atomic>

#include "files/tree_removal.h"
#include "platform/windows_api.h"

namespace {

std::wstring temp_folder() {
  wchar_t path[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, path);
  std::wstring folder(path, length);
  // GetTempPathW ends its result with a backslash, and the constructor adds its own separator.
  while (!folder.empty() && folder.back() == L'\\') {
    folder.pop_back();
  }
  return folder;
}

}  // namespace

std::string narrow(const std::wstring& text) {
  // The first call only measures, the second fills. Passing the length keeps embedded nulls and
  // leaves the terminator out; empty text measures as 0 and gives an empty string.
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& utf8) {
  int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::wstring long_path(const std::wstring& path) {
  // Tested before the plain double backslash, which this prefix also starts with. A share such as
  // \\server\data becomes \\?\UNC\server\data.
  if (path.rfind(L"\\\\?\\", 0) == 0) {
    return path;
  }
  if (path.rfind(L"\\\\", 0) == 0) {
    return L"\\\\?\\UNC\\" + path.substr(2);
  }
  return L"\\\\?\\" + path;
}

bool path_exists(const std::wstring& path) {
  return GetFileAttributesW(long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void create_directories(const std::wstring& path) {
  // The search starts past the drive root: C:\a\b makes C:\a, then C:\a\b once no backslash is
  // left. For a folder that exists the call fails, which is ignored.
  for (size_t cut = path.find(L'\\', 3);; cut = path.find(L'\\', cut + 1)) {
    std::wstring part = path.substr(0, cut);
    CreateDirectoryW(long_path(part).c_str(), nullptr);
    if (cut == std::wstring::npos) {
      break;
    }
  }
}

bool read_file(const std::wstring& path, std::string& bytes) {
  HANDLE file = CreateFileW(long_path(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  bytes.clear();
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    bytes.append(buffer, read);
  }
  CloseHandle(file);
  return true;
}

std::string read_file(const std::wstring& path) {
  std::string bytes;
  EXPECT_TRUE(read_file(path, bytes)) << "cannot read " << narrow(path);
  return bytes;
}

void write_file(const std::wstring& path, const std::string& bytes) {
  HANDLE file =
      CreateFileW(long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot write " << narrow(path);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

std::vector<std::wstring> list_directory(const std::wstring& path) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(long_path(path + L"\\*").c_str(), &found);
  // A folder that cannot be listed gives the same empty result as an empty one.
  if (search == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) {
      names.push_back(found.cFileName);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

std::wstring fixture_path(const std::wstring& relative) {
  wchar_t base[32768];
  DWORD length = GetEnvironmentVariableW(L"TALVEN_TEST_DATA", base, 32768);
  EXPECT_GT(length, 0u) << "TALVEN_TEST_DATA is not set (run the tests through ctest)";
  return std::wstring(base, length) + L"\\" + relative;
}

ScratchDirectory::ScratchDirectory() {
  // The counter tells apart the objects of one process, the process id those of processes running
  // side by side.
  static std::atomic<int> counter{0};
  path_ = temp_folder() + L"\\scratch-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(counter++) + L"-" + std::to_wstring(GetTickCount64());
  // Also makes path_ itself, so it must come before the sentinel is written there.
  create_directories(path_ + L"\\tmp");
  write_file(path_ + L"\\sentinel.txt", "must survive");
}

ScratchDirectory::~ScratchDirectory() {
  // Checked first, because the removal below takes the sentinel too.
  EXPECT_TRUE(sentinel_intact()) << "the sentinel in " << narrow(path_) << " was deleted";
  remove_directory_tree(path_.c_str());
}

bool ScratchDirectory::sentinel_intact() const {
  std::string text;
  return read_file(path_ + L"\\sentinel.txt", text) && text == "must survive";
}

std::vector<std::wstring> ScratchDirectory::temp_entries() const { return list_directory(temp()); }
