// Entry into the application: what the launcher hands the loader and what it hands run_code.
#include "main/library_mode.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "payload/extraction.h"
#include "platform/windows_api.h"
#include "seam_hook.h"
#include "state/process_state.h"

namespace {

// Holds a copy of the text, so it can still be compared after enter_library_mode has returned.
std::wstring path_given_to_run_code;

// Stands in for the application's entry point. The 7 must come back as enter_library_mode's own
// result.
int fake_run_code(int, wchar_t**, const wchar_t* library_path) {
  path_given_to_run_code = library_path;
  return 7;
}

}  // namespace

TEST(EnterLibraryMode, LoadsThroughTheLongFormFromMaxPathAndHandsTheApplicationThePlainPath) {
  const std::wstring directory = L"C:\\t\\onefile_1_000001_abcdefghijk";
  // With its terminator, a path of 259 units just fills MAX_PATH (260); one of 260 units no longer
  // fits.
  for (size_t length : {259u, 260u}) {
    SCOPED_TRACE(length);
    std::wstring entry = directory + L"\\";
    // The 4 is the length of ".dll". The directory and its backslash take 34 units, so 221 or 222
    // letters fill the name up to 259 or 260.
    entry += std::wstring(length - entry.size() - 4, L'n') + L".dll";
    ASSERT_EQ(entry.size(), length);
    wcscpy(extraction_directory, directory.c_str());
    wcscpy(first_entry_path, entry.c_str());
    path_given_to_run_code.clear();

    std::vector<std::wstring> loaded, added;
    SeamHook<&SystemCalls::SetDefaultDllDirectories> defaults([](auto, DWORD) { return TRUE; });
    SeamHook<&SystemCalls::AddDllDirectory> add([&](auto, PCWSTR path) {
      added.push_back(path);
      return reinterpret_cast<DLL_DIRECTORY_COOKIE>(1);
    });
    SeamHook<&SystemCalls::LoadLibraryExW> load([&](auto, LPCWSTR path, HANDLE, DWORD) {
      loaded.push_back(path);
      // This program's own module serves as a non-null handle, so the load succeeds although no
      // such file exists.
      return GetModuleHandleW(nullptr);
    });
    SeamHook<&SystemCalls::GetProcAddress> entry_point([](auto, HMODULE, LPCSTR name) -> FARPROC {
      return strcmp(name, "run_code") == 0
                 ? reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&fake_run_code))
                 : nullptr;
    });

    EXPECT_EQ(enter_library_mode(), 7);
    // Only the loader sees the prefix; the search directory and run_code's path stay plain at both
    // lengths.
    EXPECT_EQ(loaded, std::vector<std::wstring>{length < 260 ? entry : L"\\\\?\\" + entry});
    EXPECT_EQ(added, std::vector<std::wstring>{directory});
    EXPECT_EQ(path_given_to_run_code, entry);
  }
  extraction_directory[0] = L'\0';
  first_entry_path[0] = L'\0';
}
