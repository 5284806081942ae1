// Launchers packed with --unpack-to: each unpacks under its place (made when missing, ancestors
// too) into a private folder of the user's and SYSTEM's, removes it at the end and leaves nothing
// when the place cannot be made or written. The executables are copied into a folder of the test's
// own, which {PROGRAM_DIR} then names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "launch_record.h"
#include "launcher_run.h"
#include "platform/windows_api.h"

// clang-format off
#include <sddl.h>
// clang-format on

namespace {

std::string sid_string(PSID sid) {
  wchar_t* text = nullptr;
  std::string result = ConvertSidToStringSidW(sid, &text) ? narrow(text) : "(unreadable)";
  LocalFree(text);
  return result;
}

std::string current_user() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  std::string user = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)
                         ? sid_string(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid)
                         : "(unknown)";
  CloseHandle(token);
  return user;
}

// The accounts the folder's access list grants anything to.
std::set<std::string> granted_to(const std::wstring& folder) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::set<std::string> holders;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS ||
      acl == nullptr) {
    holders.insert("(no access list)");
    return holders;
  }
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (GetAce(acl, i, reinterpret_cast<void**>(&header)) &&
        header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      holders.insert(sid_string(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart));
    }
  }
  LocalFree(descriptor);
  return holders;
}

std::wstring profile_folder() {
  wchar_t path[MAX_PATH];
  return SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, path)) ? path : L"";
}

// A copy of the fixture launcher `name` in `program_dir`, the folder {PROGRAM_DIR} then names.
std::wstring install(const std::wstring& name, const std::wstring& program_dir) {
  create_directories(program_dir);
  std::wstring program = program_dir + L"\\" + name;
  copy_file(e2e_fixture(name), program);
  return program;
}

std::wstring parent_of(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

struct PlaceCase {
  const char* name;
  const wchar_t* launcher;  // packed by tests/fixtures/e2e with its --unpack-to
  // Where the run's private folder must lie, from the program's folder (or, for {HOME}, the
  // profile folder); empty for a run that must fail.
  std::wstring place;
  bool under_home;
};

TEST(UnpackPlace, EachRunUnpacksPrivatelyUnderItsPlaceAndLeavesNothing) {
  const PlaceCase cases[] = {
      {"default", L"probe.exe", L"", false},  // place: the scratch TMP, checked apart
      {"program_dir", L"place-program_dir.exe", L"unpacked", false},
      {"home with literal folders", L"place-home.exe", L"talven-place-test\\data", true},
      {"missing, named after the program", L"place-new.exe", L"place-new.files\\not\\yet", false},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    std::wstring program_dir = scratch.path() + L"\\program";
    std::wstring program = install(c.launcher, program_dir);
    std::wstring report_path = scratch.path() + L"\\report.txt";
    std::wstring place = std::string(c.name) == "default" ? scratch.temp()
                         : c.under_home                   ? profile_folder() + L"\\" + c.place
                                                          : program_dir + L"\\" + c.place;

    {
      HeldLauncher held(scratch, launcher(program, {L"report", report_path}));
      ASSERT_TRUE(held.wait_until_held());
      std::wstring directory = ProbeReport(report_path).extraction_directory();
      EXPECT_EQ(parent_of(directory), place);
      EXPECT_EQ(directory.substr(place.size() + 1, 8), L"onefile_");
      EXPECT_EQ(granted_to(directory), (std::set<std::string>{current_user(), "S-1-5-18"}));
      ProcessResult result = held.finish();
      EXPECT_EQ(result.exit_code, 0u) << result.err;
      EXPECT_FALSE(path_exists(directory)) << "the private folder stays";
    }
    EXPECT_TRUE(path_exists(place)) << "the place itself stays, as the temporary folder does";
    EXPECT_EQ(list_directory(place), std::vector<std::wstring>{});
    expect_nothing_left(scratch);
    if (c.under_home) {
      RemoveDirectoryW(place.c_str());
      RemoveDirectoryW(parent_of(place).c_str());
    }
  }
}

TEST(UnpackPlace, ThatCannotBeMadeOrWrittenEndsTheRunAndLeavesNothing) {
  struct Case {
    const char* name;
    const wchar_t* launcher;
  };
  // The place lies below a file, or is a file: neither it nor the private folder can be made.
  for (const Case& c :
       {Case{"below a file", L"place-blocked.exe"}, Case{"a file", L"place-file.exe"}}) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    std::wstring program_dir = scratch.path() + L"\\program";
    std::wstring program = install(c.launcher, program_dir);
    write_file(program_dir + L"\\blocker", "a file where a folder would go");
    std::wstring report_path = scratch.path() + L"\\report.txt";

    ProcessResult result = run_launcher(scratch, launcher(program, {L"report", report_path}));

    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error, couldn't unpack file to target path. ([Error ", 0), 0u)
        << result.err;
    EXPECT_FALSE(path_exists(report_path)) << "the application was entered";
    std::vector<std::wstring> left = list_directory(program_dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::wstring>{L"blocker", c.launcher}));
    EXPECT_EQ(read_file(program_dir + L"\\blocker"), "a file where a folder would go");
    expect_nothing_left(scratch);
  }
}

TEST(UnpackPlace, CacheModeKeepsItsVersionsUnderThePlace) {
  ScratchDirectory scratch;
  std::wstring program_dir = scratch.path() + L"\\program";
  std::wstring program = install(L"place-cache.exe", program_dir);
  std::wstring report_path = scratch.path() + L"\\report.txt";

  ProcessResult result = run_launcher(scratch, launcher(program, {L"report", report_path}));

  EXPECT_EQ(result.exit_code, 0u) << result.err;
  std::wstring directory = ProbeReport(report_path).extraction_directory();
  EXPECT_EQ(parent_of(directory), program_dir + L"\\cache\\probe");
  EXPECT_EQ(granted_to(directory), (std::set<std::string>{current_user(), "S-1-5-18"}));
  EXPECT_TRUE(path_exists(directory + L"\\probe.dll"));
  expect_nothing_left(scratch);
}

}  // namespace

namespace {

// A copy of the fixture launcher `name` whose launch record names `place` instead of `packed`:
// the field is found by its text and overwritten in full, the rest of it zero.
std::wstring install_edited(const std::wstring& name, const std::wstring& program_dir,
                            const std::wstring& packed, const std::wstring& place) {
  std::wstring program = install(name, program_dir);
  std::string bytes = read_file(program);
  std::string from(reinterpret_cast<const char*>(packed.c_str()), 2 * (packed.size() + 1));
  size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << "no record naming " << narrow(packed);
  EXPECT_EQ(bytes.find(from, at + 1), std::string::npos) << "two places named";
  if (at != std::string::npos) {
    std::string field(2 * (unpack_to_units + 1), '\0');
    memcpy(field.data(), place.c_str(), 2 * place.size());
    bytes.replace(at, field.size(), field);
    write_file(program, bytes);
  }
  return program;
}

}  // namespace

// A record edited to a place that talven-pack refuses is refused too, before anything is made:
// not unpacked relative to the current folder, outside the place, or in a folder per process.
TEST(UnpackPlace, EditedToOneThatTalvenPackRefusesEndsTheRunAndMakesNothing) {
  struct Case {
    const wchar_t* launcher;
    const wchar_t* packed;
    std::wstring place;
  };
  const Case cases[] = {
      {L"place-program_dir.exe", L"{PROGRAM_DIR}\\unpacked", L"x"},
      {L"place-program_dir.exe", L"{PROGRAM_DIR}\\unpacked", L"..\\..\\escape"},
      {L"place-program_dir.exe", L"{PROGRAM_DIR}\\unpacked", L"{PID}"},
      {L"place-program_dir.exe", L"{PROGRAM_DIR}\\unpacked", L"{PROGRAM_DIR}\\..\\escape"},
      {L"place-program_dir.exe", L"{PROGRAM_DIR}\\unpacked", L"C:escape"},
      {L"place-program_dir.exe", L"{PROGRAM_DIR}\\unpacked", L"{PROGRAM_DIR}\\{RANDOM}"},
      {L"place-cache.exe", L"{PROGRAM_DIR}\\cache", L"escape\\cache"},
      // A field without its terminator: not a record talven-pack writes, an abnormal end.
      {L"place-program_dir.exe", L"{PROGRAM_DIR}\\unpacked",
       std::wstring(unpack_to_units + 1, L'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.launcher) + " edited to " + narrow(c.place.substr(0, 40)));
    ScratchDirectory scratch;
    std::wstring program_dir = scratch.path() + L"\\program";
    std::wstring program = install_edited(c.launcher, program_dir, c.packed, c.place);
    std::wstring report_path = scratch.path() + L"\\report.txt";

    ProcessResult result = run_launcher(scratch, launcher(program, {L"report", report_path}));

    bool unterminated = c.place.size() > unpack_to_units;
    EXPECT_EQ(result.exit_code, unterminated ? 3u : 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(
        result.err,
        unterminated ? "" : "Error, couldn't runtime expand spec '" + narrow(c.place) + "'.\r\n");
    EXPECT_FALSE(path_exists(report_path)) << "the application ran";
    EXPECT_EQ(list_directory(program_dir), std::vector<std::wstring>{c.launcher});
    std::vector<std::wstring> entries = list_directory(scratch.path());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::wstring>{L"program", L"sentinel.txt", L"tmp"}));
    EXPECT_FALSE(path_exists(parent_of(scratch.path()) + L"\\escape"));
    EXPECT_FALSE(path_exists(parent_of(parent_of(scratch.path())) + L"\\escape"));
    expect_nothing_left(scratch);
  }
}
