// A packed application run as a user runs it: the exit code it returns, the arguments and
// variables it receives, and the extraction directory that holds it while it runs and is gone
// after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <regex>

#include "launcher_run.h"
#include "platform/windows_api.h"

namespace {

std::wstring probe_exe() { return e2e_fixture(L"probe.exe"); }

// Cuts before the last backslash, so the result has no trailing one: "C:\a\probe.exe" gives
// "C:\a". A path without a backslash comes back whole.
std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

// Always ten characters, so the buffer has room for them and the terminator: 5 becomes
// "0x00000005".
std::wstring hex(uint32_t value) {
  wchar_t text[16];
  swprintf(text, 16, L"0x%08X", value);
  return text;
}

}  // namespace

TEST(ExitCode, ReturnedByRunCodeIsForwardedBitForBit) {
  ScratchDirectory scratch;
  // The values from 0x80000000 up are negative when seen as a signed int (0xFFFFFFFF is -1), and
  // 255 is the largest that fits one byte. A narrowing or sign change on the way would show in the
  // unsigned comparison below.
  for (uint32_t code : {0u, 1u, 2u, 255u, 0x80000000u, 0xFFFFFFFFu, 0xC0000005u}) {
    SCOPED_TRACE(narrow(hex(code)));
    ProcessResult result = run_launcher(scratch, launcher(probe_exe(), {L"exit", hex(code)}));
    EXPECT_EQ(result.exit_code, code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    expect_nothing_left(scratch);
  }
}

TEST(ExitCode, OfAnApplicationThatEndsTheProcessItselfIsForwarded) {
  ScratchDirectory scratch;
  for (uint32_t code : {7u, 0xC0000005u}) {
    SCOPED_TRACE(narrow(hex(code)));
    // The "exit 1" after it is never reached.
    ProcessResult result =
        run_launcher(scratch, launcher(probe_exe(), {L"exit-process", hex(code), L"exit", L"1"}));
    EXPECT_EQ(result.exit_code, code);
    EXPECT_EQ(result.out + result.err, "");
    expect_nothing_left(scratch);
  }
}

TEST(Arguments, ReachRunCodeExactlyEmptyOnesIncluded) {
  ScratchDirectory scratch;
  std::wstring report = scratch.path() + L"\\report.txt";
  // The hard cases are backslashes that meet a quote. An argument with spaces must be quoted on a
  // Windows command line, so its final backslash has to be doubled or it would escape the closing
  // quote. Two backslashes before a literal quote must become five. The last element is empty
  // because a lost argument at the very end would otherwise go unnoticed.
  const std::vector<std::wstring> data = {
      L"plain",
      L"two words",
      L"tab\there",
      L"line\nbreak",
      L"say \"hi\"",
      L"\"",
      L"trailing\\",
      L"trailing space and backslash \\",
      L"\\\\server\\share\\",
      L"back\\\\\"slash",
      L"",
      L"  padded  ",
      L"h\u00e9llo w\u00f6rld",
      L"\u65e5\u672c\u8a9e",
      L"\U0001F600 \U0001D11E",
      // Matches the sentinel in the current directory: no wildcard expansion on the way.
      L"*.txt",
      L"%TMP%",
      L"",
  };
  std::vector<std::wstring> arguments = {L"report", report, L"--"};
  arguments.insert(arguments.end(), data.begin(), data.end());

  ProcessResult result = run_launcher(scratch, launcher(probe_exe(), arguments));
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;

  ProbeReport seen(report);
  // Element 0 is the launcher's own full path, and the rest must match one for one, so a dropped,
  // split or merged argument fails the comparison.
  std::vector<std::wstring> expected = {probe_exe(), L"report", report, L"--"};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(seen.arguments(), expected);
  EXPECT_EQ(seen.value("module"), probe_exe());
  EXPECT_EQ(seen.value("library"), seen.extraction_directory() + L"\\probe.dll");
  EXPECT_EQ(seen.value("cwd"), scratch.path());
  // The C runtime keeps its own copy of the environment beside the process's, so a variable can be
  // present in one and missing from the other. The value is therefore checked under each key.
  for (const char* key : {"env", "getenv", "_wgetenv"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(seen.env(L"TALVEN_ORIGINAL_ARGV0", key), probe_exe());
    EXPECT_EQ(seen.env(L"TALVEN_ONEFILE_DIRECTORY", key), folder_of(probe_exe()));
  }
  expect_nothing_left(scratch);
}

TEST(Arguments, ProgramNameTypedRelativeToTheLaunchersOwnFolder) {
  ScratchDirectory scratch;
  std::wstring copy = scratch.path() + L"\\probe.exe";
  copy_file(probe_exe(), copy);
  std::wstring report = scratch.path() + L"\\report.txt";
  for (const wchar_t* typed : {L"probe.exe", L".\\probe.exe"}) {
    SCOPED_TRACE(narrow(typed));
    // Without this the second pass could read the report of the first and pass on stale data. On
    // the first pass there is nothing to delete and the failure is ignored.
    DeleteFileW(report.c_str());
    LauncherRun run = launcher(copy, {L"report", report});
    run.typed_as = typed;
    ProcessResult result = run_launcher(scratch, run);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;

    ProbeReport seen(report);
    // Element 0 is the module path whatever was typed; the typed name travels in the variable.
    EXPECT_EQ(seen.value("arg"), L"0 " + copy);
    EXPECT_EQ(seen.env(L"TALVEN_ORIGINAL_ARGV0"), typed);
    EXPECT_EQ(seen.env(L"TALVEN_ONEFILE_DIRECTORY"), scratch.path());
    expect_nothing_left(scratch);
  }
}

TEST(ExtractionDirectory, HoldsTheApplicationFolderWhileItRunsAndIsGoneAfter) {
  ScratchDirectory scratch;
  std::wstring report = scratch.path() + L"\\report.txt";
  HeldLauncher held(scratch, launcher(probe_exe(), {L"report", report}));
  // Everything below reads the report and the unpacked folder, which only make sense while the
  // application is held, so the test stops here if that fails.
  ASSERT_TRUE(held.wait_until_held());

  ProbeReport seen(report);
  std::wstring directory = seen.extraction_directory();
  // The trailing backslash keeps a sibling such as "Temp2" from matching the prefix, and lets the
  // substr below return the bare folder name.
  std::wstring temp = scratch.temp() + L"\\";
  // Must stop the test: substr throws when the directory is shorter than the prefix.
  ASSERT_EQ(directory.compare(0, temp.size(), temp), 0) << narrow(directory);
  std::wstring name = directory.substr(temp.size());
  std::wsmatch parts;
  // The whole name has to match, for instance "onefile_4312_123456_AbC-12_xYz9". The groups refer
  // into `name`, which must stay unchanged while `parts` is used.
  ASSERT_TRUE(std::regex_match(name, parts,
                               std::wregex(L"onefile_([0-9]+)_([0-9]{6})_([A-Za-z0-9_-]{11})")))
      << narrow(name);
  // The parent's id, and the values the child found in the variables it inherited.
  EXPECT_EQ(parts[1].str(), seen.value("parent-pid"));
  EXPECT_EQ(seen.env(L"TALVEN_ONEFILE_PARENT"), parts[1].str());
  EXPECT_EQ(seen.env(L"TALVEN_ONEFILE_TIME_US"), parts[2].str());
  EXPECT_EQ(seen.env(L"TALVEN_ONEFILE_RANDOM"), parts[3].str());
  EXPECT_EQ(scratch.temp_entries(), std::vector<std::wstring>{name});
  // Compared before finish(), since the folder is expected to be gone afterwards.
  expect_same_files(directory, e2e_fixture(L"probe-app"));

  ProcessResult result = held.finish();
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_FALSE(path_exists(directory));
  expect_nothing_left(scratch);
}

TEST(ExtractionDirectory, PathsBeyondMaxPathAreExtractedAndRemovedCompletely) {
  ScratchDirectory scratch;
  std::wstring report = scratch.path() + L"\\report.txt";
  HeldLauncher held(scratch, launcher(e2e_fixture(L"longpath.exe"), {L"report", report}));
  ASSERT_TRUE(held.wait_until_held());

  std::wstring directory = ProbeReport(report).extraction_directory();
  expect_same_files(directory, e2e_fixture(L"longpath-app"));
  size_t longest = 0;
  for (const auto& [name, bytes] : read_tree(directory)) {
    // The 1 is the backslash between the folder and the relative name: 60 + 1 + 950 units make a
    // path of 1011.
    longest = std::max(longest, directory.size() + 1 + name.size());
  }
  // Guards the test itself: with paths under MAX_PATH (260) the other checks would pass without
  // proving anything about long ones.
  EXPECT_GT(longest, 1000u);

  ProcessResult result = held.finish();
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  EXPECT_FALSE(path_exists(directory));
  expect_nothing_left(scratch);
  // The sentinel in the current directory is checked when `scratch` goes.
}
