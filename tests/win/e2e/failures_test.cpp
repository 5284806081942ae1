// Packed launchers that cannot run their application: a first entry that is no library or lacks
// run_code, a payload that is damaged, and a launcher whose path a child could not recognise.
// Each ends with its message and exit code 2, enters no application and leaves nothing running.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

#include "ending/cleanup.h"
#include "launcher_run.h"
#include "main/bootstrap.h"
#include "platform/windows_api.h"
#include "scenario.h"
#include "seam_hook.h"

namespace {

constexpr DWORD library_search_flags =
    LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;

// The load failure naming what is to blame (`named`, after the fixed first part), with the code
// the system gives, here and now, when the folder's `entry` is loaded as the launcher loads it.
std::string load_failure(const std::wstring& entry, const std::string& named) {
  HMODULE loaded = LoadLibraryExW(e2e_fixture(entry).c_str(), nullptr, library_search_flags);
  DWORD code = GetLastError();
  EXPECT_EQ(loaded, nullptr);
  EXPECT_TRUE(code == ERROR_MOD_NOT_FOUND || code == ERROR_BAD_EXE_FORMAT) << code;
  return "Error, load DLL. " + named + " ([Error " + std::to_string(static_cast<int32_t>(code)) +
         "] " + system_text(code) + ")\r\n";
}

// Wine starts no program from a path beyond MAX_PATH and gives no final path beyond it, so no real
// launcher gets near 2048 units there. These scenarios run the start-up in this test program
// instead, with a final path of `fake_final_units` units ("\\?\" included) for every file.
size_t fake_final_units = 0;

DWORD WINAPI fake_final_path(HANDLE, LPWSTR buffer, DWORD capacity, DWORD) {
  std::wstring path =
      L"\\\\?\\C:\\" + std::wstring(fake_final_units - 21, L'x') + L"\\e2e_tests.exe";
  if (path.size() + 1 > capacity) {
    return static_cast<DWORD>(path.size() + 1);
  }
  wmemcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

FARPROC WINAPI with_fake_final_path(decltype(&GetProcAddress) real, HMODULE module, LPCSTR name) {
  if (reinterpret_cast<uintptr_t>(name) > 0xFFFF &&
      strcmp(name, "GetFinalPathNameByHandleW") == 0) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&fake_final_path));
  }
  return real(module, name);
}

}  // namespace

// The module to blame is named: the entry itself, or the first import, through the folder's
// libraries, that is nowhere or is for another machine.
TEST(FirstEntry, ThatCannotBeLoadedNamesTheModuleToBlame) {
  const std::string absent =
      "'absent.dll' (imported by 'imports_absent.dll') is neither in the application's folder nor "
      "on the system.";
  const struct {
    const wchar_t* launcher;
    const wchar_t* entry;
    std::string named;
  } cases[] = {
      {L"not_a_dll.exe", L"not-a-dll\\app.dll", "'app.dll' is not an x86-64 DLL."},
      {L"missing_import.exe", L"missing-import-app\\imports_absent.dll", absent},
      {L"nested_missing.exe", L"nested-missing-app\\uses_library.dll", absent},
      {L"nested_missing-cache.exe", L"nested-missing-app\\uses_library.dll", absent},
      {L"foreign_import.exe", L"foreign-import-app\\uses_library.dll",
       "'imports_absent.dll' (imported by 'uses_library.dll') is not an x86-64 DLL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.launcher));
    ScratchDirectory scratch;
    ScratchDirectory local;
    LauncherRun run = launcher(e2e_fixture(c.launcher), {});
    run.environment.emplace_back(L"LOCALAPPDATA", local.path());
    ProcessResult result = run_launcher(scratch, run);
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, load_failure(c.entry, c.named));
    expect_nothing_left(scratch);
  }
}

TEST(FirstEntry, WithoutAnExportNamedExactlyRunCodeIsRefused) {
  ScratchDirectory scratch;
  for (const wchar_t* name : {L"wrong_case.exe", L"other_export.exe"}) {
    SCOPED_TRACE(narrow(name));
    ProcessResult result = run_launcher(scratch, launcher(e2e_fixture(name), {}));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, DLL entry point not found.\r\n");
    EXPECT_EQ(result.err, "");
    expect_nothing_left(scratch);
  }
}

TEST(CorruptPayload, FailsWithItsMessageAndStartsNoApplication) {
  ScratchDirectory scratch;
  struct Case {
    const wchar_t* launcher;
    const char* message;
  };
  // The cut frame fails after the whole probe DLL was written; the directory goes with it. An
  // image without a payload section, or whose section holds less than it announces, has no block.
  const Case cases[] = {
      {L"bad_magic.exe", "Error, couldn't find attached data header.\r\n"},
      {L"no_payload.exe", "Error, couldn't find attached data header.\r\n"},
      {L"damaged_section.exe", "Error, couldn't find attached data header.\r\n"},
      {L"cut_frame.exe", "Error, couldn't decode attached data.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.launcher));
    std::wstring report = scratch.path() + L"\\report.txt";
    ProcessResult result =
        run_launcher(scratch, launcher(e2e_fixture(c.launcher), {L"report", report}));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, c.message);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(path_exists(report)) << "the application was entered";
    EXPECT_FALSE(image_running(c.launcher));
    expect_nothing_left(scratch);
  }
}

// One block, intact and damaged: a changed byte in a stored block decodes without complaint, so
// only the frame's content checksum and end, confirmed before any child starts, keep the
// application from running on damaged files.
TEST(DamagedPayload, NeverRunsTheApplication) {
  struct Case {
    const wchar_t* launcher;
    bool runs;
  };
  const Case cases[] = {
      {L"intact.exe", true},
      {L"damaged_stored.exe", false},
      {L"damaged_compressed.exe", false},
      {L"damaged_checksum.exe", false},
      {L"cut_short.exe", false},
      // Not damage but a frame that goes on past its end marker: only the frame's end says so.
      {L"after_end.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.launcher));
    ScratchDirectory scratch;
    std::wstring report = scratch.path() + L"\\report.txt";
    ProcessResult result =
        run_launcher(scratch, launcher(e2e_fixture(c.launcher), {L"report", report}));
    EXPECT_FALSE(image_running(c.launcher));
    if (c.runs) {
      EXPECT_EQ(result.exit_code, 0u);
      EXPECT_TRUE(path_exists(report)) << "the application did not run";
      expect_nothing_left(scratch);
      continue;
    }
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "Error, couldn't decode attached data.\r\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(path_exists(report)) << "the application was entered";
    // Everything was written before the frame's end was checked; the directory goes with it.
    expect_nothing_left(scratch);
  }
}

TEST(EmptyPayload, ChildFindsNoLibraryAndStartsNoFurtherChild) {
  ScratchDirectory scratch;
  ProcessResult result = run_launcher(scratch, launcher(e2e_fixture(L"empty.exe"), {}));
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error, load DLL. ([Error 2] " + system_text(ERROR_FILE_NOT_FOUND) + ")\r\n");
  EXPECT_FALSE(image_running(L"empty.exe"));
  expect_nothing_left(scratch);
}

// A child recognises its parent only when the parent's final path fits its parent image buffer.
TALVEN_SCENARIO(recognise_itself) {
  fake_final_units = std::stoul(arguments.at(0));
  SeamHook<&SystemCalls::GetProcAddress> hook(with_fake_final_path);
  SetEnvironmentVariableW(L"TALVEN_ONEFILE_PARENT", std::to_wstring(GetCurrentProcessId()).c_str());
  printf("%s", parent_is_running_this_executable() ? "same" : "other");
  return 0;
}

// The parent's start-up, up to the payload (this program has no payload section).
TALVEN_SCENARIO(start_as_parent) {
  fake_final_units = std::stoul(arguments.at(0));
  SeamHook<&SystemCalls::GetProcAddress> hook(with_fake_final_path);
  SetEnvironmentVariableW(L"TALVEN_ONEFILE_PARENT", nullptr);
  return bootstrap_main();
}

TEST(LauncherPath, ParentRefusesBeforeExtractingWhatAChildCouldNotRecognise) {
  std::string refusal = "Error, couldn't launch child ([Error 206] " +
                        system_text(ERROR_FILENAME_EXCED_RANGE) + ")\r\n";
  struct Case {
    size_t final_units;
    bool recognised;
  };
  const Case cases[] = {
      {2047, true},
      // Within 2047 units once "\\?\" is dropped, but the child's buffer cannot take it.
      {2048, false},
      // Beyond 2047 units in the comparable form too.
      {2052, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final_units);
    ScratchDirectory scratch;
    ProcessOptions options;
    options.current_directory = scratch.path();
    options.environment = {{L"TMP", scratch.temp()}, {L"TEMP", scratch.temp()}};
    std::vector<std::wstring> units = {std::to_wstring(c.final_units)};

    ProcessResult child = run_scenario("recognise_itself", units, options);
    ProcessResult parent = run_scenario("start_as_parent", units, options);
    if (c.recognised) {
      EXPECT_EQ(child.exit_code, 0u);
      EXPECT_EQ(child.out, "same");
      // Past the check, the start-up goes on to the payload, which it does not find.
      EXPECT_EQ(parent.exit_code, 2u);
      EXPECT_EQ(parent.out, "Error, couldn't find attached data header.\r\n");
      EXPECT_EQ(parent.err, "");
    } else {
      // The child's resolution ends it abnormally: never a second parent.
      EXPECT_EQ(child.exit_code, 3u);
      EXPECT_EQ(child.out, "");
      EXPECT_EQ(parent.exit_code, 2u);
      EXPECT_EQ(parent.out, "");
      EXPECT_EQ(parent.err, refusal);
    }
    expect_nothing_left(scratch);
  }
}
