// The sweep of stale extraction directories beside this run's own, on real folders: what it
// removes, what it never touches, and its bounds.
#include "temporary/stale_directories.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "another_owner.h"
#include "ending/cleanup.h"
#include "extraction_state.h"
#include "files.h"
#include "files/folder_names.h"
#include "files/private_directory.h"
#include "platform/windows_api.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"

TALVEN_SCENARIO(print_own_id) {
  printf("%lu", GetCurrentProcessId());
  return 0;
}

namespace {

std::wstring own_id() { return std::to_wstring(GetCurrentProcessId()); }

// The id of a process that has ended.
std::wstring ended_id() {
  ProcessResult ended = run_scenario("print_own_id");
  EXPECT_EQ(ended.exit_code, 0u);
  return widen(ended.out);
}

std::wstring name(const std::wstring& id, const std::wstring& time, wchar_t letter) {
  return L"onefile_" + id + L"_" + time + L"_" + std::wstring(11, letter);
}

// A directory with a file in it, as a run leaves one.
void make_run_directory(const std::wstring& path) {
  create_directories(path + L"\\sub");
  write_file(path + L"\\probe.dll", "payload");
  write_file(path + L"\\sub\\data.txt", "data");
}

struct Sweep {
  ScratchDirectory scratch;
  std::wstring temp = scratch.temp();
  std::wstring own = temp + L"\\" + name(own_id(), L"999999", L'O');
  ExtractionStateGuard state{own};

  Sweep() { make_run_directory(own); }
  std::wstring at(const std::wstring& entry) const { return temp + L"\\" + entry; }
};

}  // namespace

TEST(IsExtractionDirectoryName, AcceptsOnlyTheTemplatesForm) {
  for (const wchar_t* accepted :
       {L"onefile_1_000000_AAAAAAAAAAA", L"onefile_4294967295_123456_abc-_09XYZa",
        L"onefile_0042_999999_IQHFT9HQGrI"}) {
    EXPECT_TRUE(is_extraction_directory_name(accepted)) << narrow(accepted);
  }
  for (const wchar_t* refused :
       {L"onefile__000000_AAAAAAAAAAA", L"onefile_12345678901_000000_AAAAAAAAAAA",
        L"onefile_1_00000_AAAAAAAAAAA", L"onefile_1_0000000_AAAAAAAAAAA",
        L"onefile_1_000000_AAAAAAAAAA", L"onefile_1_000000_AAAAAAAAAAAA",
        L"onefile_1_000000_AAAAAAAAAA.", L"onefile_x_000000_AAAAAAAAAAA",
        L"Onefile_1_000000_AAAAAAAAAAA", L"onefile_1_000000_AAAAAAAAAAA\\x",
        L"onefile_+1_000000_AAAAAAAAAAA", L"onefile_1_00000a_AAAAAAAAAAA"}) {
    EXPECT_FALSE(is_extraction_directory_name(refused)) << narrow(refused);
  }
}

TEST(SweepStaleDirectories, RemovesOnlyDirectoriesOfEndedRunsOfThisUser) {
  Sweep sweep;
  const std::wstring ended = ended_id();
  const std::wstring stale = sweep.at(name(ended, L"000001", L'A'));
  const std::wstring no_such_process = sweep.at(name(L"0", L"000002", L'B'));
  const std::wstring held = sweep.at(name(ended, L"000003", L'C'));
  // Made after this process started, so this process may be its maker.
  const std::wstring maker_alive = sweep.at(name(own_id(), L"000004", L'D'));
  const std::wstring look_alike = sweep.at(L"onefile_" + ended + L"_00001_EEEEEEEEEEE");
  const std::wstring file_of_the_form = sweep.at(name(ended, L"000005", L'F'));
  for (const std::wstring& path : {stale, no_such_process, held, maker_alive, look_alike}) {
    make_run_directory(path);
  }
  write_file(file_of_the_form, "a file");
  HANDLE hold = open_directory_hold(held.c_str());
  ASSERT_NE(hold, nullptr);

  EXPECT_EQ(sweep_stale_directories(), 2);

  EXPECT_FALSE(path_exists(stale));
  EXPECT_FALSE(path_exists(no_such_process));
  for (const std::wstring& kept : {sweep.own, held, maker_alive, look_alike}) {
    EXPECT_EQ(read_file(kept + L"\\sub\\data.txt"), "data") << narrow(kept);
  }
  EXPECT_EQ(read_file(file_of_the_form), "a file");
  CloseHandle(hold);
}

TEST(SweepStaleDirectories, TakesALiveProcessYoungerThanTheDirectoryForAReusedId) {
  Sweep sweep;
  const std::wstring reused = sweep.at(name(own_id(), L"000001", L'A'));
  make_run_directory(reused);
  // This process, as if it had started an hour after the directory was made.
  SeamHook<&SystemCalls::GetProcessTimes> times([](auto real, HANDLE process, LPFILETIME created,
                                                   LPFILETIME exited, LPFILETIME kernel,
                                                   LPFILETIME user) {
    BOOL read = real(process, created, exited, kernel, user);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG later =
        ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) + 36000000000ull;
    created->dwLowDateTime = static_cast<DWORD>(later);
    created->dwHighDateTime = static_cast<DWORD>(later >> 32);
    return read;
  });
  EXPECT_EQ(sweep_stale_directories(), 1);
  EXPECT_FALSE(path_exists(reused));
  EXPECT_TRUE(path_exists(sweep.own + L"\\probe.dll"));
}

TEST(SweepStaleDirectories, LeavesDirectoriesOfAnotherOwner) {
  Sweep sweep;
  const std::wstring other = sweep.at(name(ended_id(), L"000001", L'A'));
  make_run_directory(other);
  AnotherOwner owner;
  EXPECT_EQ(sweep_stale_directories(), 0);
  EXPECT_EQ(read_file(other + L"\\sub\\data.txt"), "data");
}

TEST(SweepStaleDirectories, StopsAtItsBounds) {
  const std::wstring ended = ended_id();
  struct Case {
    const char* what;
    int directories;
    int loose_files;           // each directory holds only these, else it is a run's
    ULONGLONG directory_cost;  // the clock's advance at each removal of a whole directory
    ULONGLONG file_cost;       // and at each file deleted
    int removed;
    size_t files_left;  // in the first directory, when it has loose files
  };
  const Case cases[] = {
      {"as many as it may remove", sweep_max_removed + 2, 0, 0, 0, sweep_max_removed, 0},
      // Removed at 600 and 1200 ms: none is begun after 1000.
      {"none begun after its time", 5, 0, 600, 0, 2, 0},
      // Ten files go by 1000 ms; the rest wait for a later launch.
      {"a large one cut at its time", 1, 20, 0, 100, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sweep sweep;
    std::vector<std::wstring> made;
    for (int i = 0; i < c.directories; ++i) {
      made.push_back(sweep.at(
          name(ended, L"00000" + std::to_wstring(i % 10), static_cast<wchar_t>(L'A' + i))));
      if (c.loose_files == 0) {
        make_run_directory(made.back());
      } else {
        create_directories(made.back());
      }
      for (int f = 0; f < c.loose_files; ++f) {
        write_file(made.back() + L"\\f" + std::to_wstring(f), "loose");
      }
    }
    ULONGLONG clock = 0;
    SeamHook<&SystemCalls::GetTickCount64> tick([&](auto) { return clock; });
    SeamHook<&SystemCalls::DeleteFileW> file([&](auto real, LPCWSTR path) {
      BOOL deleted = real(path);
      clock += deleted ? c.file_cost : 0;
      return deleted;
    });
    SeamHook<&SystemCalls::RemoveDirectoryW> directory([&](auto real, LPCWSTR path) {
      BOOL removed = real(path);
      bool whole = std::wstring(path).rfind(L"\\sub") != wcslen(path) - 4;
      clock += removed && whole ? c.directory_cost : 0;
      return removed;
    });
    EXPECT_EQ(sweep_stale_directories(), c.removed);
    // The own directory and the rest are still there.
    EXPECT_EQ(sweep.scratch.temp_entries().size(),
              static_cast<size_t>(c.directories - c.removed + 1));
    if (c.loose_files > 0) {
      EXPECT_EQ(list_directory(made[0]).size(), c.files_left);
    }
  }
}
