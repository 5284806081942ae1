// The parent's extraction directory is its own: whatever is already at the name it computes (a
// directory holding a planted DLL, a file, a link) is never used or changed; it draws a new name,
// and gives up after a bounded number of tries. The start-up runs here in this test program, with
// the random source and the clock forced through the seam so that the names are known, and the
// probe application as its payload; the child is this program again, which loads the probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ending/cleanup.h"
#include "launcher_run.h"
#include "main/bootstrap.h"
#include "paths/path_template.h"
#include "payload/reader.h"
#include "platform/windows_api.h"
#include "scenario.h"
#include "seam_hook.h"

namespace {

// {TIME_US} of the forced clock: (t / 10) mod 1000000.
constexpr int64_t forced_time = 1234560;
const std::wstring forced_time_us = L"123456";

// The bytes of the k-th draw (from 0); `repeat` gives the first draw's every time.
std::wstring name_of_draw(int k) {
  uint8_t bytes[8];
  for (uint8_t& byte : bytes) {
    byte = static_cast<uint8_t>(0x40 + 17 * k);
  }
  wchar_t name[12];
  random_name_from_bytes(bytes, name);
  return name;
}

std::wstring temp_folder() {
  wchar_t path[MAX_PATH + 1];
  std::wstring folder(path, GetTempPathW(MAX_PATH + 1, path));
  while (!folder.empty() && folder.back() == L'\\') {
    folder.pop_back();
  }
  return folder;
}

std::wstring name_of(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

std::wstring directory_of_draw(int k) {
  return temp_folder() + L"\\onefile_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         forced_time_us + L"_" + name_of_draw(k);
}

void say_planted(const std::wstring& path) {
  printf("planted %s\n", narrow(path).c_str());
  fflush(stdout);
}

// What is planted where the first draws would put the directory; each prints "planted PATH". The
// "swapped" kinds are put there just after the launcher has made its directory, which is removed,
// as someone else would rename it away (see start_with_forced_names).
void plant(const std::wstring& what, int k, const std::wstring& outside) {
  std::wstring path = directory_of_draw(k);
  if (what.rfind(L"swapped", 0) == 0) {
    return;
  }
  if (what == L"directory") {
    create_directories(path);
    write_file(path + L"\\probe.dll", "planted, not a library");
  } else if (what == L"file") {
    write_file(path, "planted file");
  } else if (what == L"link") {
    if (!make_unix_symlink(path, outside)) {
      printf("no link\n");
    }
  }
  say_planted(path);
}

void swap_in(const std::wstring& what, const std::wstring& path) {
  RemoveDirectoryW(path.c_str());
  if (what == L"swapped-file") {
    write_file(path, "swapped-in file");
  } else {
    create_directories(path);
    write_file(path + L"\\probe.dll", "swapped in, not a library");
  }
  say_planted(path);
}

std::wstring final_path(HANDLE handle) {
  wchar_t path[1024];
  DWORD length = GetFinalPathNameByHandleW(handle, path, 1024, FILE_NAME_NORMALIZED);
  return length == 0 || length >= 1024 ? L"" : std::wstring(path, length);
}

bool ends_with(const std::wstring& text, const std::wstring& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Arguments: how many draws give the same name ("repeat") or a new one each ("fresh"), a folder
// for the link to lead to, then what to plant at the first draws' names, up to "then"; the
// probe's commands may follow (the probe passes over the words before them). The child (recognised
// by TALVEN_ONEFILE_DIRECTORY, which only the parent sets) only loads the payload and runs the
// start-up.
TALVEN_SCENARIO(start_with_forced_names) {
  static std::string block = read_file(e2e_fixture(L"probe.qzx"));
  payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
  const bool repeat = arguments.at(0) == L"repeat";
  int draws = 0;
  SeamHook<&SystemCalls::BCryptGenRandom> random(
      [&](auto, BCRYPT_ALG_HANDLE, PUCHAR buffer, ULONG size, ULONG) -> NTSTATUS {
        int k = repeat ? 0 : draws++;
        for (ULONG i = 0; i < size; ++i) {
          buffer[i] = static_cast<uint8_t>(0x40 + 17 * k);
        }
        return 0;
      });
  SeamHook<&SystemCalls::GetSystemTimeAsFileTime> clock([](auto, LPFILETIME time) {
    time->dwLowDateTime = static_cast<DWORD>(forced_time);
    time->dwHighDateTime = 0;
  });
  std::vector<std::pair<std::wstring, std::wstring>> swaps;  // what, where
  if (_wgetenv(L"TALVEN_ONEFILE_DIRECTORY") == nullptr) {
    for (size_t i = 2; i < arguments.size() && arguments[i] != L"then"; ++i) {
      plant(arguments[i], static_cast<int>(i - 2), arguments.at(1));
      swaps.emplace_back(arguments[i], directory_of_draw(static_cast<int>(i - 2)));
    }
  }
  SeamHook<&SystemCalls::CreateDirectoryW> swap(
      [&](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
        BOOL made = real(path, attributes);
        for (const auto& [what, where] : swaps) {
          if (made && where == path && what.rfind(L"swapped", 0) == 0) {
            swap_in(what, where);
          }
        }
        return made;
      });
  // Wine keeps one owner: a swapped-in folder reads as another account's, as on Windows.
  SeamHook<&SystemCalls::GetSecurityInfo> owner(
      [&](auto real, HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION information,
          PSID* found, PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
        DWORD read = real(handle, type, information, found, group, dacl, sacl, descriptor);
        static SID system = {SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}};
        for (const auto& [what, where] : swaps) {
          if (what == L"swapped-folder" && ends_with(final_path(handle), name_of(where))) {
            *found = &system;
          }
        }
        return read;
      });
  return bootstrap_main();
}

namespace {

struct ForcedRun {
  ProcessResult result;
  std::vector<std::wstring> planted;
  bool link_made = true;
};

ForcedRun run_forced(const ScratchDirectory& scratch, const std::wstring& draws,
                     const std::vector<std::wstring>& plants, const std::wstring& report) {
  std::wstring outside = scratch.path() + L"\\outside";
  create_directories(outside);
  write_file(outside + L"\\probe.dll", "planted behind a link, not a library");
  std::vector<std::wstring> arguments = {draws, outside};
  arguments.insert(arguments.end(), plants.begin(), plants.end());
  arguments.insert(arguments.end(), {L"then", L"report", report});
  ProcessOptions options;
  options.current_directory = scratch.path();
  options.environment = {{L"TMP", scratch.temp()},
                         {L"TEMP", scratch.temp()},
                         {L"TALVEN_ONEFILE_PARENT", std::nullopt},
                         {L"TALVEN_ONEFILE_RANDOM", std::nullopt},
                         {L"TALVEN_ONEFILE_TIME_US", std::nullopt},
                         {L"TALVEN_ONEFILE_DIRECTORY", std::nullopt}};
  ForcedRun run;
  run.result = run_scenario("start_with_forced_names", arguments, options);
  std::string out = run.result.out;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line == "no link") {
      run.link_made = false;
    } else if (line.rfind("planted ", 0) == 0) {
      run.planted.push_back(widen(line.substr(8)));
    }
  }
  return run;
}

}  // namespace

TEST(PrivateDirectory, WhateverIsAtTheComputedNameIsLeftAloneAndANewNameDrawn) {
  struct Case {
    std::vector<std::wstring> plants;
  };
  const Case cases[] = {
      {{L"directory"}},
      {{L"file"}},
      {{L"link"}},
      {{L"directory", L"file", L"link"}},
      // Made by the launcher, then replaced before it was held, where others may rename entries
      // of the temporary folder.
      {{L"swapped-file"}},
      {{L"swapped-folder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.plants.back()) + " among " + std::to_string(c.plants.size()));
    ScratchDirectory scratch;
    std::wstring report = scratch.path() + L"\\report.txt";
    ForcedRun run = run_forced(scratch, L"fresh", c.plants, report);
    if (!run.link_made) {
      // Only a host with a shell can make the link; the other cases still ran.
      ADD_FAILURE() << "no Unix symbolic link could be made here";
      continue;
    }
    ASSERT_EQ(run.planted.size(), c.plants.size()) << run.result.out;
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.out << run.result.err;
    EXPECT_EQ(run.result.err, "");

    ProbeReport seen(report);
    ASSERT_FALSE(seen.empty()) << "the application never ran";
    // The first name nothing was planted at, and the values that name it published.
    const size_t k = c.plants.size();
    EXPECT_EQ(name_of(seen.extraction_directory()), L"onefile_" + seen.value("parent-pid") + L"_" +
                                                        forced_time_us + L"_" +
                                                        name_of_draw(static_cast<int>(k)));
    EXPECT_EQ(name_of(run.planted[0]), L"onefile_" + seen.value("parent-pid") + L"_" +
                                           forced_time_us + L"_" + name_of_draw(0));
    EXPECT_EQ(seen.env(L"TALVEN_ONEFILE_RANDOM"), name_of_draw(static_cast<int>(k)));
    EXPECT_EQ(seen.env(L"TALVEN_ONEFILE_TIME_US"), forced_time_us);

    // What was planted is as it was, and only it is left.
    std::vector<std::wstring> left = scratch.temp_entries();
    std::sort(left.begin(), left.end());
    std::vector<std::wstring> planted_names;
    for (size_t i = 0; i < c.plants.size(); ++i) {
      const std::wstring& path = run.planted[i];
      planted_names.push_back(name_of(path));
      if (c.plants[i] == L"directory") {
        EXPECT_EQ(list_directory(path), std::vector<std::wstring>{L"probe.dll"});
        EXPECT_EQ(read_file(path + L"\\probe.dll"), "planted, not a library");
      } else if (c.plants[i] == L"file") {
        EXPECT_EQ(read_file(path), "planted file");
      } else if (c.plants[i] == L"swapped-file") {
        EXPECT_EQ(read_file(path), "swapped-in file");
      } else if (c.plants[i] == L"swapped-folder") {
        EXPECT_EQ(list_directory(path), std::vector<std::wstring>{L"probe.dll"});
        EXPECT_EQ(read_file(path + L"\\probe.dll"), "swapped in, not a library");
      } else {
        EXPECT_EQ(read_file(path + L"\\probe.dll"), "planted behind a link, not a library");
      }
    }
    std::sort(planted_names.begin(), planted_names.end());
    EXPECT_EQ(left, planted_names);
    EXPECT_EQ(read_file(scratch.path() + L"\\outside\\probe.dll"),
              "planted behind a link, not a library");
    EXPECT_EQ(list_directory(scratch.path() + L"\\outside"),
              std::vector<std::wstring>{L"probe.dll"});
    for (size_t i = 0; i < c.plants.size(); ++i) {
      if (c.plants[i] == L"link") {
        // From the Windows side, wine would delete what the link leads to.
        EXPECT_TRUE(remove_unix_link(run.planted[i]));
      } else {
        remove_directory_tree(run.planted[i].c_str());
        DeleteFileW(run.planted[i].c_str());
      }
    }
  }
}

TEST(PrivateDirectory, GivesUpWithItsMessageWhenEveryNameIsTaken) {
  ScratchDirectory scratch;
  std::wstring report = scratch.path() + L"\\report.txt";
  ForcedRun run = run_forced(scratch, L"repeat", {L"directory"}, report);
  ASSERT_EQ(run.planted.size(), 1u);
  EXPECT_EQ(run.result.exit_code, 2u);
  EXPECT_EQ(run.result.err, "Error, couldn't unpack file to target path. ([Error 183] " +
                                system_text(ERROR_ALREADY_EXISTS) + ")\r\n");
  EXPECT_FALSE(path_exists(report)) << "the application was entered";
  EXPECT_EQ(scratch.temp_entries(), std::vector<std::wstring>{name_of(run.planted[0])});
  EXPECT_EQ(read_file(run.planted[0] + L"\\probe.dll"), "planted, not a library");
  remove_directory_tree(run.planted[0].c_str());
}
