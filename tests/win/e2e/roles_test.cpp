// Which role a started launcher takes, seen from the application: a launcher that the application
// starts again with its environment goes straight to run_code in the running extraction directory;
// a copy elsewhere, a parent that is gone or runs another program, and a parent id with anything
// but digits all give a parent with an extraction of its own.
//
// The probe reports its real parent (from the process list): a launcher in the child role calls
// run_code itself, so its report names the process that started it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "launcher_run.h"
#include "platform/windows_api.h"
#include "scenario.h"

namespace {

std::wstring probe_exe() { return e2e_fixture(L"probe.exe"); }

std::wstring name_of(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

// The arguments after "launch PROGRAM": one word, quoted as the C runtime parses it back.
std::wstring tail(const std::vector<std::wstring>& arguments) { return quote_arguments(arguments); }

// A launcher in the parent role ran the probe in a child of its own, with its own id published
// and an extraction directory of its own.
void expect_parent_role(const ProbeReport& inner, const ProbeReport& outer) {
  EXPECT_FALSE(inner.empty()) << "the application never ran";
  EXPECT_NE(inner.number("parent-pid"), outer.number("pid"));
  EXPECT_EQ(inner.env(L"TALVEN_ONEFILE_PARENT"), inner.value("parent-pid"));
  EXPECT_NE(inner.extraction_directory(), outer.extraction_directory());
}

// Where the launcher that the probe starts `i`th writes its report.
std::wstring started_report(const ScratchDirectory& scratch, size_t i) {
  return scratch.path() + L"\\inner" + std::to_wstring(i) + L".txt";
}

// A launcher that the probe started took the child role of the probe's own launcher (`child`),
// or the parent role.
void expect_role(const ProbeReport& inner, const ProbeReport& outer, bool child) {
  if (child) {
    EXPECT_EQ(inner.number("parent-pid"), outer.number("pid"));
    EXPECT_EQ(inner.extraction_directory(), outer.extraction_directory());
  } else {
    expect_parent_role(inner, outer);
  }
}

// The probe started the launcher `count` times, and each run ended with the 9 it was given.
void expect_launched(const ProbeReport& outer, size_t count) {
  EXPECT_EQ(outer.values("launch-failed"), std::vector<std::wstring>{})
      << "the starts' system codes";
  EXPECT_EQ(outer.values("launched"), std::vector<std::wstring>(count, L"9"));
}

}  // namespace

TALVEN_SCENARIO(print_pid) {
  printf("%lu", GetCurrentProcessId());
  return 0;
}

TEST(Roles, LauncherStartedAgainByTheApplicationGoesStraightToRunCode) {
  ScratchDirectory scratch;
  std::wstring outer_report = scratch.path() + L"\\outer.txt";
  std::wstring inner_report = scratch.path() + L"\\inner.txt";
  ProcessResult result = run_launcher(
      scratch,
      launcher(probe_exe(), {L"report", outer_report, L"launch", L"self",
                             tail({L"report", inner_report, L"list-temp", L"exit", L"9"})}));
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;

  ProbeReport outer(outer_report), inner(inner_report);
  expect_launched(outer, 1);
  ASSERT_FALSE(inner.empty()) << "the application was not entered again";
  EXPECT_EQ(inner.number("parent-pid"), outer.number("pid"));
  EXPECT_EQ(inner.value("library"), outer.value("library"));
  EXPECT_EQ(inner.env(L"TALVEN_ONEFILE_PARENT"), outer.env(L"TALVEN_ONEFILE_PARENT"));
  // Nothing new was extracted.
  EXPECT_EQ(inner.values("temp-entry"),
            std::vector<std::wstring>{name_of(outer.extraction_directory())});
  expect_nothing_left(scratch);
}

// A restart whose TMP (or TEMP) the application changed first, as Tcl's test suite does: the name
// of its parent's folder leads nowhere under the new TMP, so it unpacks for itself instead of
// failing to load the library, and leaves nothing in either place.
TEST(Roles, AnApplicationThatChangedTmpStartsItselfAgain) {
  ScratchDirectory scratch;
  std::wstring other_temp = scratch.path() + L"\\other-temp";
  create_directories(other_temp);
  std::wstring inner_report = scratch.path() + L"\\inner.txt";
  ProcessResult result = run_launcher(
      scratch, launcher(probe_exe(), {L"setenv", L"TMP", other_temp, L"setenv", L"TEMP", other_temp,
                                      L"report", scratch.path() + L"\\outer.txt", L"launch",
                                      L"self", tail({L"report", inner_report, L"exit", L"9"})}));
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  ProbeReport outer(scratch.path() + L"\\outer.txt"), inner(inner_report);
  EXPECT_EQ(outer.value("launched"), L"9") << "the restart failed: " << result.err;
  ASSERT_FALSE(inner.empty()) << "the application was not entered again";
  EXPECT_EQ(inner.extraction_directory().rfind(other_temp + L"\\", 0), 0u)
      << narrow(inner.extraction_directory());
  expect_nothing_left(scratch);
  EXPECT_TRUE(list_directory(other_temp).empty()) << "the restart left its folder";
}

// A restart that outlives the application (Tcl's exec [info nameofexecutable] x.tcl &): the first
// launcher returns when its application ends, as a plain program's parent would, and the second
// instance keeps its files until it ends; a later start's sweep removes the folder then.
TEST(Roles, ARestartThatOutlivesTheApplicationKeepsItsFiles) {
  ScratchDirectory scratch;
  std::wstring hold = scratch.path() + L"\\hold";
  create_directories(hold);
  std::wstring inner_report = scratch.path() + L"\\inner.txt";
  ProcessResult result = run_launcher(
      scratch, launcher(probe_exe(),
                        {L"spawn", L"self",
                         tail({L"report", inner_report, L"hold", hold, L"report", inner_report})}));
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  for (int waited = 0; !path_exists(hold + L"\\ready") && waited < 30000; waited += 50) {
    Sleep(50);
  }
  ASSERT_TRUE(path_exists(hold + L"\\ready")) << "the restarted instance never held";
  std::wstring folder = ProbeReport(inner_report).extraction_directory();
  // Its data, which nothing holds open (a loaded library cannot be deleted, and proves nothing).
  const std::wstring data = folder + L"\\data\\greeting.txt";
  EXPECT_TRUE(path_exists(data)) << "its files went with the first launcher";
  // A start meanwhile leaves the folder alone.
  EXPECT_EQ(run_launcher(scratch, launcher(probe_exe(), {})).exit_code, 0u);
  EXPECT_TRUE(path_exists(data)) << "a sweep took a folder in use";
  write_file(hold + L"\\go", "");
  unsigned long instance = ProbeReport(inner_report).number("pid");
  EXPECT_TRUE(wait_for_process_end(instance, 30000));
  EXPECT_EQ(run_launcher(scratch, launcher(probe_exe(), {})).exit_code, 0u);
  expect_nothing_left(scratch);
}

TEST(Roles, CopyOfTheLauncherAtAnotherPathTakesTheParentRole) {
  ScratchDirectory scratch;
  std::wstring copy_folder = scratch.path() + L"\\copy";
  create_directories(copy_folder);
  std::wstring copy = copy_folder + L"\\probe.exe";
  copy_file(probe_exe(), copy);
  std::wstring outer_report = scratch.path() + L"\\outer.txt";
  std::wstring inner_report = scratch.path() + L"\\inner.txt";
  ProcessResult result = run_launcher(
      scratch,
      launcher(probe_exe(), {L"report", outer_report, L"launch", copy,
                             tail({L"report", inner_report, L"list-temp", L"exit", L"9"})}));
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;

  ProbeReport outer(outer_report), inner(inner_report);
  expect_launched(outer, 1);
  expect_parent_role(inner, outer);
  EXPECT_EQ(inner.env(L"TALVEN_ONEFILE_DIRECTORY"), copy_folder);
  EXPECT_THAT(inner.values("temp-entry"),
              testing::UnorderedElementsAre(name_of(outer.extraction_directory()),
                                            name_of(inner.extraction_directory())));
  expect_nothing_left(scratch);
}

TEST(Roles, ParentThatIsGoneOrRunsAnotherProgramGivesTheParentRole) {
  ScratchDirectory scratch;
  ProcessResult ended = run_scenario("print_pid");
  ASSERT_EQ(ended.exit_code, 0u);
  struct Case {
    const char* what;
    std::wstring parent;
  };
  const Case cases[] = {
      {"a process that has ended", widen(ended.out)},
      {"a live process running another program", std::to_wstring(GetCurrentProcessId())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::wstring report = scratch.path() + L"\\report.txt";
    DeleteFileW(report.c_str());
    LauncherRun run = launcher(probe_exe(), {L"report", report});
    // Values cached by some earlier launcher: a parent computes its own.
    run.environment = {{L"TALVEN_ONEFILE_PARENT", c.parent},
                       {L"TALVEN_ONEFILE_START", L"1"},
                       {L"TALVEN_ONEFILE_TIME_US", L"123456"},
                       {L"TALVEN_ONEFILE_RANDOM", L"staleRANDOM"}};
    ProcessResult result = run_launcher(scratch, run);
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;

    ProbeReport seen(report);
    EXPECT_EQ(seen.env(L"TALVEN_ONEFILE_PARENT"), seen.value("parent-pid"));
    EXPECT_NE(seen.env(L"TALVEN_ONEFILE_PARENT"), c.parent);
    // The template uses no {TIME}, so its cached value is removed and not set again.
    EXPECT_EQ(seen.env(L"TALVEN_ONEFILE_START"), std::nullopt);
    EXPECT_NE(seen.env(L"TALVEN_ONEFILE_TIME_US"), L"123456");
    EXPECT_NE(seen.env(L"TALVEN_ONEFILE_RANDOM"), L"staleRANDOM");
    EXPECT_EQ(name_of(seen.extraction_directory()),
              L"onefile_" + seen.value("parent-pid") + L"_" +
                  seen.env(L"TALVEN_ONEFILE_TIME_US").value_or(L"?") + L"_" +
                  seen.env(L"TALVEN_ONEFILE_RANDOM").value_or(L"?"));
    expect_nothing_left(scratch);
  }
}

TEST(Roles, OnlyPlainDigitsNamingTheParentGiveTheChildRole) {
  ScratchDirectory scratch;
  struct Case {
    const wchar_t* parent;  // %SAVED% stands for the running parent's id
    bool child;
  };
  const Case cases[] = {
      {L"%SAVED%", true},
      {L"+%SAVED%", false},
      {L" %SAVED%", false},
      {L"\t%SAVED%", false},
  };
  std::wstring outer_report = scratch.path() + L"\\outer.txt";
  std::vector<std::wstring> arguments = {L"report", outer_report, L"setenv", L"SAVED",
                                         L"%TALVEN_ONEFILE_PARENT%"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::wstring report = started_report(scratch, i);
    arguments.insert(arguments.end(),
                     {L"setenv", L"TALVEN_ONEFILE_PARENT", cases[i].parent, L"launch", L"self",
                      tail({L"report", report, L"exit", L"9"})});
  }
  ProcessResult result = run_launcher(scratch, launcher(probe_exe(), arguments));
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;

  ProbeReport outer(outer_report);
  expect_launched(outer, std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(narrow(cases[i].parent));
    expect_role(ProbeReport(started_report(scratch, i)), outer, cases[i].child);
  }
  expect_nothing_left(scratch);
}

// A child finds its parent's directory by TALVEN_ONEFILE_RANDOM and TALVEN_ONEFILE_TIME_US; only
// values of exactly the form the parent writes give the child role, whatever else is right.
TEST(Roles, OnlyHandshakeValuesOfTheParentsOwnFormGiveTheChildRole) {
  ScratchDirectory scratch;
  struct Case {
    const wchar_t* random;  // %R% and %T% stand for the running parent's values
    const wchar_t* time_us;
    bool child;
  };
  const Case cases[] = {
      {L"%R%", L"%T%", true},          {L"..\\..\\somewhere\\evil", L"%T%", false},
      {L"AAAAAAAAAA", L"%T%", false},  {L"AAAAAAAAAAAA", L"%T%", false},
      {L"AAAAAAAAAA.", L"%T%", false}, {L"AAAAAAAAAA+", L"%T%", false},
      {L"%R%", L"12345", false},       {L"%R%", L"1234567", false},
      {L"%R%", L"12345a", false},      {L"%R%", L" 12345", false},
      {L"%R%", L"..\\..", false},
  };
  std::wstring outer_report = scratch.path() + L"\\outer.txt";
  std::vector<std::wstring> arguments = {L"report",
                                         outer_report,
                                         L"setenv",
                                         L"R",
                                         L"%TALVEN_ONEFILE_RANDOM%",
                                         L"setenv",
                                         L"T",
                                         L"%TALVEN_ONEFILE_TIME_US%"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::wstring report = started_report(scratch, i);
    arguments.insert(
        arguments.end(),
        {L"setenv", L"TALVEN_ONEFILE_RANDOM", cases[i].random, L"setenv", L"TALVEN_ONEFILE_TIME_US",
         cases[i].time_us, L"launch", L"self", tail({L"report", report, L"exit", L"9"})});
  }
  ProcessResult result = run_launcher(scratch, launcher(probe_exe(), arguments));
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;

  ProbeReport outer(outer_report);
  expect_launched(outer, std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(narrow(cases[i].random) + " " + narrow(cases[i].time_us));
    expect_role(ProbeReport(started_report(scratch, i)), outer, cases[i].child);
  }
  expect_nothing_left(scratch);
}
