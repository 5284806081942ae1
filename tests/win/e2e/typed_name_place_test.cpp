// A place named after the program ({PROGRAM_DIR}, {PROGRAM_BASE}) lies beside the executable
// however the user typed its name: cmd passes the name alone when the program is started from
// its own folder, without ".exe" when it is found on PATH, and other shells and runtimes pass a
// path with forward slashes. The executable is where it is, whatever its first word says.
#include <gtest/gtest.h>

#include <algorithm>

#include "launcher_run.h"
#include "platform/windows_api.h"

namespace {

std::wstring parent_of(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

std::wstring with_forward_slashes(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}

TEST(TypedNamePlace, APlaceNamedAfterTheProgramLiesBesideItHoweverItsNameWasTyped) {
  struct Case {
    const char* name;
    const wchar_t* launcher;  // packed by tests/fixtures/e2e with its --unpack-to
    const wchar_t* place;     // below the program's folder
    const wchar_t* typed;     // the first word of its command line; nullptr: its full path
  };
  const Case cases[] = {
      {"full path", L"place-program_dir.exe", L"unpacked", nullptr},
      {"name alone", L"place-program_dir.exe", L"unpacked", L"place-program_dir.exe"},
      {"name found on PATH", L"place-program_dir.exe", L"unpacked", L"place-program_dir"},
      {"forward slashes", L"place-program_dir.exe", L"unpacked", L"/"},
      {"base, name alone", L"place-new.exe", L"place-new.files\\not\\yet", L"place-new.exe"},
      {"base, forward slashes", L"place-new.exe", L"place-new.files\\not\\yet", L"/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    std::wstring program_dir = scratch.path() + L"\\program";
    create_directories(program_dir);
    std::wstring program = program_dir + L"\\" + c.launcher;
    copy_file(e2e_fixture(c.launcher), program);
    std::wstring report_path = scratch.path() + L"\\report.txt";
    LauncherRun run = launcher(program, {L"report", report_path});
    if (c.typed != nullptr) {
      run.typed_as = std::wstring(c.typed) == L"/" ? with_forward_slashes(program) : c.typed;
    }

    ProcessResult result = run_launcher(scratch, run);

    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(parent_of(ProbeReport(report_path).extraction_directory()),
              program_dir + L"\\" + c.place);
    // Nothing made in the current folder, where a relative place would go.
    std::vector<std::wstring> entries = list_directory(scratch.path());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::wstring>{L"program", L"report.txt", L"sentinel.txt", L"tmp"}));
    expect_nothing_left(scratch);
  }
}

}  // namespace
