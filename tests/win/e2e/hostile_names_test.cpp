// Launchers whose payload names a file that must never be written (tests/fixtures/hostile_names.h,
// linked by talven-pack --unchecked): each ends with its message and exit code 2, writes nothing
// outside its extraction directory, and leaves no directory behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "launcher_run.h"
#include "platform/windows_api.h"

namespace {

struct NameCase {
  std::wstring launcher;
  bool first;
  std::wstring name;
};

std::vector<NameCase> name_cases() {
  std::vector<NameCase> cases;
  std::istringstream lines(read_file(e2e_fixture(L"names\\cases.txt")));
  for (std::string exe, place, hex; lines >> exe >> place >> hex;) {
    std::wstring name;
    for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
      name.push_back(static_cast<wchar_t>(std::stoul(hex.substr(i, 4), nullptr, 16)));
    }
    cases.push_back({e2e_fixture(L"names\\" + widen(exe)), place == "first", name});
  }
  return cases;
}

std::vector<std::wstring> sorted(std::vector<std::wstring> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(HostileNames, AreRefusedBeforeAnythingIsWrittenForThem) {
  std::vector<NameCase> cases = name_cases();
  ASSERT_FALSE(cases.empty()) << "no fixtures";
  for (const NameCase& c : cases) {
    SCOPED_TRACE(narrow(c.name) + (c.first ? " (first)" : " (after the DLL)"));
    ScratchDirectory scratch;
    std::wstring report = scratch.path() + L"\\report.txt";
    ProcessResult result = run_launcher(scratch, launcher(c.launcher, {L"report", report}));
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out,
              "Error, attached data holds a file name that is not a plain relative path.\r\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(path_exists(report)) << "the application was entered";
    // Nothing beside the extraction directory, which is gone too; nothing at the places the
    // names aim at.
    EXPECT_EQ(sorted(list_directory(scratch.path())), sorted({L"sentinel.txt", L"tmp"}));
    expect_nothing_left(scratch);
    EXPECT_FALSE(path_exists(L"C:\\talven-escaped.txt"));
    EXPECT_FALSE(path_exists(L"C:\\escaped.txt"));
  }
}
