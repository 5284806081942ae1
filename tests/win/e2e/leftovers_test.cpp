// Nothing outlives a run, however it ends: a parent killed while the application runs takes its
// child along and the next launch removes what it left (and nothing else); a run that fails part
// way removes its directory; a temporary folder that cannot serve is refused before anything is
// made.
#include <gtest/gtest.h>

#include <algorithm>

#include "ending/cleanup.h"
#include "launcher_run.h"
#include "main/bootstrap.h"
#include "payload/reader.h"
#include "platform/windows_api.h"
#include "scenario.h"
#include "seam_hook.h"
#include "temporary/child_launch.h"

namespace {

std::wstring probe_exe() { return e2e_fixture(L"probe.exe"); }

std::vector<std::wstring> sorted(std::vector<std::wstring> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(KilledParent, TakesItsChildAlongAndTheNextLaunchRemovesWhatItLeft) {
  ScratchDirectory scratch;
  if (!path_exists(L"Z:\\proc\\self\\stat")) {
    GTEST_SKIP() << "no Unix process to kill here";
  }
  // Beside the run to be killed: a live run, and directories that only look like a stale one.
  std::wstring live_report = scratch.path() + L"\\live.txt";
  HeldLauncher live(scratch, launcher(probe_exe(), {L"report", live_report}));
  ASSERT_TRUE(live.wait_until_held());
  const std::wstring temp = scratch.temp() + L"\\";
  const std::vector<std::wstring> look_alikes = {
      L"onefile_1_000000_AAAAAAAAAA",   // ten characters of random
      L"onefile_1_00000_AAAAAAAAAAA",   // five digits of time
      L"onefile_x_000000_AAAAAAAAAAA",  // no process id
      L"Onefile_1_000000_AAAAAAAAAAA",  // another prefix
      L"onefile_1_000000_AAAAAAAAAA.",  // a character outside the alphabet
  };
  for (const std::wstring& name : look_alikes) {
    create_directories(temp + name);
    write_file(temp + name + L"\\keep.txt", "keep");
  }
  // The right form, but a file.
  const std::wstring file_alike = L"onefile_1_000000_BBBBBBBBBBB";
  write_file(temp + file_alike, "keep");

  std::wstring doomed_report = scratch.path() + L"\\doomed.txt";
  std::wstring stale;
  {
    HeldLauncher doomed(scratch, launcher(probe_exe(), {L"report", doomed_report}), L"doomed");
    ASSERT_TRUE(doomed.wait_until_held());
    ProbeReport seen(doomed_report);
    stale = seen.extraction_directory();
    // The parent and the child share the command line; the parent started first.
    unsigned long parent = unix_process_with(doomed.hold_directory());
    ASSERT_NE(parent, 0u) << "the parent's Unix process was not found";
    ASSERT_TRUE(kill_unix_process(parent));
    EXPECT_TRUE(wait_for_process_end(seen.number("parent-pid"), 10000)) << "the parent lives";
    EXPECT_TRUE(wait_for_process_end(seen.number("pid"), 10000)) << "the child outlived its parent";
    doomed.finish();
  }
  ASSERT_TRUE(path_exists(stale + L"\\probe.dll")) << "nothing was left to sweep";
  std::wstring live_directory = ProbeReport(live_report).extraction_directory();

  ProcessResult next = run_launcher(scratch, launcher(probe_exe(), {}));
  EXPECT_EQ(next.exit_code, 0u) << next.out << next.err;
  EXPECT_FALSE(path_exists(stale)) << "the killed run's directory is still there";
  expect_same_files(live_directory, e2e_fixture(L"probe-app"));
  for (const std::wstring& name : look_alikes) {
    EXPECT_EQ(read_file(temp + name + L"\\keep.txt"), "keep") << narrow(name);
  }
  EXPECT_EQ(read_file(temp + file_alike), "keep");

  ProcessResult finished = live.finish();
  EXPECT_EQ(finished.exit_code, 0u);
  EXPECT_FALSE(path_exists(live_directory));
  for (const std::wstring& name : look_alikes) {
    remove_directory_tree((temp + name).c_str());
  }
  DeleteFileW((temp + file_alike).c_str());
  expect_nothing_left(scratch);
}

// The start-up of a parent with the probe as its payload, failing at one call: "write N" fails
// the N-th WriteFile, "launch" the child's creation, "home" the profile folder's lookup.
TALVEN_SCENARIO(fail_midway) {
  static std::string block = read_file(e2e_fixture(L"probe.qzx"));
  payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
  const std::wstring& what = arguments.at(0);
  int failing_write = what == L"write" ? std::stoi(arguments.at(1)) : 0;
  int writes = 0;
  SeamHook<&SystemCalls::WriteFile> write(
      [&](auto real, HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED o) {
        if (++writes == failing_write) {
          SetLastError(ERROR_DISK_FULL);
          return FALSE;
        }
        return real(file, data, size, written, o);
      });
  SeamHook<&SystemCalls::CreateProcessW> create([&](auto real, auto... rest) -> BOOL {
    if (what == L"launch") {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return real(rest...);
  });
  SeamHook<&SystemCalls::SHGetFolderPathW> folder(
      [&](auto real, HWND window, int csidl, HANDLE token, DWORD flags, LPWSTR path) -> HRESULT {
        if (what == L"home" && csidl == CSIDL_PROFILE) {
          return E_FAIL;
        }
        return real(window, csidl, token, flags, path);
      });
  return bootstrap_main();
}

TEST(FailureMidway, LeavesNoDirectory) {
  struct Case {
    std::vector<std::wstring> scenario;  // empty: the cut_frame launcher instead
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, "Error, couldn't decode attached data.\r\n", ""},
      // A write part way through the payload.
      {{L"write", L"5"},
       "",
       "Error, couldn't unpack file to target path. ([Error 112] " + system_text(ERROR_DISK_FULL) +
           ")\r\n"},
      {{L"launch"},
       "",
       "Error, couldn't launch child ([Error 5] " + system_text(ERROR_ACCESS_DENIED) + ")\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario.empty() ? "cut frame" : narrow(c.scenario[0]));
    ScratchDirectory scratch;
    ProcessResult result;
    if (c.scenario.empty()) {
      result = run_launcher(scratch, launcher(e2e_fixture(L"cut_frame.exe"), {}));
    } else {
      ProcessOptions options;
      options.current_directory = scratch.path();
      options.environment = {{L"TMP", scratch.temp()},
                             {L"TEMP", scratch.temp()},
                             {L"TALVEN_ONEFILE_PARENT", std::nullopt}};
      result = run_scenario("fail_midway", c.scenario, options);
    }
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    expect_nothing_left(scratch);
  }
}

// The profile folder is never needed to extract: a run whose lookup would fail runs (it ended with
// "couldn't runtime expand spec '{HOME}'" and exit 2 before) and leaves nothing behind.
TEST(FailureMidway, AProfileFolderThatCannotBeFoundIsNeverAskedFor) {
  ScratchDirectory scratch;
  ProcessOptions options;
  options.current_directory = scratch.path();
  options.environment = {{L"TMP", scratch.temp()},
                         {L"TEMP", scratch.temp()},
                         {L"TALVEN_ONEFILE_PARENT", std::nullopt}};
  ProcessResult result = run_scenario("fail_midway", {L"home"}, options);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.err, "");
  expect_nothing_left(scratch);
}

namespace {

// The roots a refused run must not have used instead of the temporary folder.
std::vector<std::wstring> extraction_directories_at_roots() {
  std::vector<std::wstring> found;
  for (const wchar_t* root : {L"C:\\", L"Z:\\"}) {
    for (const std::wstring& name : list_directory(root)) {
      if (name.rfind(L"onefile_", 0) == 0) {
        found.push_back(root + name);
      }
    }
  }
  return found;
}

}  // namespace

TEST(TemporaryFolder, ThatCannotServeIsRefusedAndNothingIsMade) {
  const std::string unpack = "Error, couldn't unpack file to target path. ([Error 3] " +
                             system_text(ERROR_PATH_NOT_FOUND) + ")\r\n";
  const std::string expand =
      "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\r\n";
  struct Case {
    const char* what;
    std::wstring tmp;  // %S stands for the scratch folder
    uint32_t exit_code;
    std::string err;
  };
  const Case cases[] = {
      {"too long for GetTempPathW", L"%S\\" + std::wstring(260, L't'), 2u, expand},
      {"missing", L"%S\\missing\\tmp", 2u, unpack},
      {"relative and missing", L"missing\\tmp", 2u, expand},
  };
  const std::vector<std::wstring> roots_before = extraction_directories_at_roots();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    std::wstring tmp = c.tmp;
    if (tmp.rfind(L"%S", 0) == 0) {
      tmp = scratch.path() + tmp.substr(2);
    }
    LauncherRun run = launcher(probe_exe(), {L"report", scratch.path() + L"\\report.txt"});
    run.environment = {{L"TMP", tmp}, {L"TEMP", tmp}};
    ProcessResult result = run_launcher(scratch, run);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(sorted(list_directory(scratch.path())), sorted({L"sentinel.txt", L"tmp"}));
    EXPECT_EQ(extraction_directories_at_roots(), roots_before);
  }
}

// The system would resolve a relative TMP against the current folder, which is the user's working
// place: refused as a temporary folder that cannot serve, though the folder exists.
TEST(TemporaryFolder, RelativeOneThatExistsIsRefused) {
  ScratchDirectory scratch;
  create_directories(scratch.path() + L"\\relative");
  LauncherRun run = launcher(probe_exe(), {L"report", scratch.path() + L"\\report.txt"});
  run.environment = {{L"TMP", L"relative"}, {L"TEMP", scratch.temp()}};
  ProcessResult result = run_launcher(scratch, run);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\r\n");
  EXPECT_EQ(list_directory(scratch.path() + L"\\relative"), std::vector<std::wstring>{});
  EXPECT_EQ(list_directory(scratch.temp()), std::vector<std::wstring>{});
  EXPECT_FALSE(path_exists(scratch.path() + L"\\report.txt"));
  remove_directory_tree((scratch.path() + L"\\relative").c_str());
}
