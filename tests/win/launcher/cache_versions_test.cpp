// The versions of a cache-mode application on real folders: when a version counts as complete and
// is held, and which folders beside the running version the first start of a version removes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "another_owner.h"
#include "cache/cache_mode.h"
#include "cache/version_check.h"
#include "cache/version_listing.h"
#include "files.h"
#include "files/folder_names.h"
#include "listed_as_links.h"
#include "payload/launch_mode.h"
#include "platform/system.h"
#include "platform/windows_api.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"

TALVEN_SCENARIO(end_at_once) { return 0; }

namespace {

const std::wstring own = L"00112233445566778899aabbccddeeff";

// Another identity for each number.
std::wstring other(int number) {
  std::wstring identity = own;
  identity[0] = L'a' + static_cast<wchar_t>(number);
  return identity;
}

uint64_t creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  EXPECT_TRUE(GetProcessTimes(process, &created, &exited, &kernel, &user));
  return uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
}

// The name of the folder in which the process `id`, created at `created`, extracts `identity`.
std::wstring staging_name(const std::wstring& identity, DWORD id, uint64_t created) {
  wchar_t suffix[64];
  swprintf(suffix, 64, L"~%lu~%016llx", static_cast<unsigned long>(id),
           static_cast<unsigned long long>(created));
  return identity + suffix;
}

// The id and creation time of a process that has ended: a copy of this program, started and
// awaited here.
std::pair<DWORD, uint64_t> ended_process() {
  std::wstring line = quote_arguments({self_path(), L"--scenario=end_at_once"});
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  EXPECT_TRUE(CreateProcessW(self_path().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process));
  WaitForSingleObject(process.hProcess, INFINITE);
  std::pair<DWORD, uint64_t> ended = {process.dwProcessId, creation_time(process.hProcess)};
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ended;
}

enum class Made { version, version_without_marker, folder, file };

struct Item {
  std::wstring name;
  Made made;
  bool stays;
  const char* why;
};

// The record whose digest the versions' markers hold here.
const LaunchRecord& versions_record() {
  static const LaunchRecord record = [] {
    LaunchRecord made = {};
    std::copy(std::begin(launch_record_magic), std::end(launch_record_magic), made.magic);
    made.mode = static_cast<uint32_t>(LaunchMode::cache);
    for (size_t i = 0; i < payload_digest_units; ++i) {
      made.digest[i] = own[i % own.size()];
    }
    return made;
  }();
  return record;
}

// The listing of `version` as it is now, in the current form.
std::string listing_of(const std::wstring& version) {
  size_t length = 0;
  DWORD error = 0;
  const unsigned char* listing = list_version(version.c_str(), length, error);
  EXPECT_NE(listing, nullptr) << error;
  return listing == nullptr ? "" : std::string(reinterpret_cast<const char*>(listing), length);
}

// The same listing in the form that launchers wrote before it held times: each record without
// its time.
std::string older_form(const std::string& listing) {
  std::string older;
  for (size_t at = 0; at + 18 <= listing.size();) {
    uint16_t units;
    std::memcpy(&units, listing.data() + at + 16, sizeof units);
    older += listing.substr(at, 8) + listing.substr(at + 16, 2 + 2 * size_t{units});
    at += 18 + 2 * size_t{units};
  }
  return older;
}

// The marker a first start writes into `version`: the digest line, then the listing of the folder
// as it is now; or one of the older form.
void write_version_marker(const std::wstring& version, bool older = false) {
  launch_record_source = &versions_record();
  std::string listing = listing_of(version);
  write_file(version + L"\\" + cache_marker_name,
             narrow(own + own) + (older ? "\n" + older_form(listing) : " 2\n" + listing));
}

void make(const std::wstring& path, Made made) {
  if (made == Made::file) {
    write_file(path, "not a folder");
    return;
  }
  create_directories(path + L"\\data");
  write_file(path + L"\\app.dll", "library");
  write_file(path + L"\\data\\notes.txt", "notes");
  if (made == Made::version) {
    write_version_marker(path);
  }
}

}  // namespace

TEST(CacheVersions, ACompleteVersionHasItsMarkerAndEntryAndIsHeldUntilReleased) {
  ScratchDirectory scratch;
  std::wstring version = scratch.path() + L"\\" + own;
  struct {
    const char* what;
    const wchar_t* removed;
    bool complete;
  } rows[] = {
      {"complete", nullptr, true},
      {"without its marker", cache_marker_name, false},
      {"without its entry", L"app.dll", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    make(version, Made::version);
    if (row.removed != nullptr) {
      ASSERT_TRUE(DeleteFileW((version + L"\\" + row.removed).c_str()));
    }
    EXPECT_EQ(hold_complete_version(version.c_str(), L"app.dll"), row.complete);
    // Held, the marker cannot be deleted, which is how other processes see the version in use,
    // and the folder cannot be moved away for another to take its place.
    std::wstring marker = version + L"\\" + cache_marker_name;
    if (path_exists(marker)) {
      EXPECT_EQ(DeleteFileW(marker.c_str()) == FALSE, row.complete);
    }
    std::wstring moved = version + L".moved";
    bool moved_away = MoveFileW(version.c_str(), moved.c_str());
    EXPECT_EQ(moved_away, !row.complete);
    if (moved_away) {
      ASSERT_TRUE(MoveFileW(moved.c_str(), version.c_str()));
    }
    release_held_version();
    DeleteFileW(marker.c_str());
  }
  // An entry that is a folder is no library.
  make(version, Made::version);
  ASSERT_TRUE(DeleteFileW((version + L"\\app.dll").c_str()));
  create_directories(version + L"\\app.dll");
  EXPECT_FALSE(hold_complete_version(version.c_str(), L"app.dll"));
}

// A version found in the cache was made by whoever could write there. Wine keeps no owner but its
// own and makes no links; the seam says what Windows would.
TEST(CacheVersions, AFolderOfAnotherOwnerOrALinkIsNeverTakenForAVersion) {
  ScratchDirectory scratch;
  std::wstring version = scratch.path() + L"\\" + own;
  make(version, Made::version);
  std::wstring marker = version + L"\\" + cache_marker_name;
  {
    AnotherOwner owner;
    EXPECT_FALSE(hold_complete_version(version.c_str(), L"app.dll")) << "another owner's folder";
  }
  {
    SeamHook<&SystemCalls::GetFileInformationByHandleEx> link([](auto real, HANDLE handle,
                                                                 FILE_INFO_BY_HANDLE_CLASS kind,
                                                                 LPVOID information, DWORD size) {
      BOOL read = real(handle, kind, information, size);
      if (kind == FileBasicInfo) {
        static_cast<FILE_BASIC_INFO*>(information)->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      }
      return read;
    });
    EXPECT_FALSE(hold_complete_version(version.c_str(), L"app.dll")) << "a link";
  }
  // Nothing was held, and nothing of the folder was touched.
  EXPECT_TRUE(DeleteFileW(marker.c_str()));
  EXPECT_EQ(read_file(version + L"\\app.dll"), "library");
  // Its own folder again, it is a version.
  write_version_marker(version);
  EXPECT_TRUE(hold_complete_version(version.c_str(), L"app.dll"));
  release_held_version();
}

TEST(CacheVersions, TheFirstStartOfAVersionRemovesWhatNoProcessUses) {
  ScratchDirectory scratch;
  std::wstring folder = scratch.path() + L"\\probe";
  auto [ended_id, ended_created] = ended_process();
  uint64_t self_created = creation_time(GetCurrentProcess());
  DWORD self = GetCurrentProcessId();
  const Item items[] = {
      {own, Made::version, true, "the version being started"},
      {other(1), Made::version, false, "another complete version"},
      {other(2), Made::version, true, "another version whose marker a process holds"},
      {other(3), Made::version_without_marker, false, "a version left incomplete"},
      {staging_name(own, ended_id, ended_created), Made::folder, false,
       "an extraction by a process that has ended"},
      {staging_name(other(4), ended_id, ended_created), Made::folder, false,
       "another version's extraction by a process that has ended"},
      {staging_name(own, ended_id, ended_created) + L".2", Made::folder, false,
       "a later attempt of an extraction by a process that has ended"},
      {staging_name(own, self, self_created), Made::folder, true,
       "an extraction by a running process"},
      {staging_name(own, self, self_created) + L".1", Made::folder, true,
       "a later attempt of an extraction by a running process"},
      {staging_name(own, self, self_created + 1), Made::folder, false,
       "an extraction by an earlier process with a running process's id"},
      {staging_name(own, ended_id, ended_created) + L"x", Made::folder, true,
       "a name that only starts like an extraction"},
      {own.substr(1), Made::version, true, "a name one digit short of an identity"},
      {L"00112233445566778899AABBCCDDEEFF", Made::version, true, "upper-case digits"},
      {L"notes", Made::folder, true, "a folder of another name"},
      {other(5), Made::file, true, "a file named like a version"},
  };
  for (const Item& item : items) {
    make(folder + L"\\" + item.name, item.made);
  }
  HANDLE held = CreateFileW((folder + L"\\" + other(2) + L"\\" + cache_marker_name).c_str(),
                            GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  remove_unused_versions(folder.c_str(), own.c_str());
  CloseHandle(held);

  for (const Item& item : items) {
    SCOPED_TRACE(item.why);
    std::wstring path = folder + L"\\" + item.name;
    EXPECT_EQ(path_exists(path), item.stays) << narrow(item.name);
    if (item.stays && item.made != Made::file) {
      // Whatever stays, stays whole.
      EXPECT_TRUE(path_exists(path + L"\\data\\notes.txt")) << narrow(item.name);
    }
  }
}

// A folder matches its own listing, with files added beside it; a listing that is empty, cut
// short or holds a record that runs past its end matches nothing, and so does a folder whose
// listed files have become links (the seam lists them as Windows would).
TEST(VersionListing, AFolderMatchesItsOwnListingAndNothingMalformed) {
  ScratchDirectory scratch;
  std::wstring version = scratch.path() + L"\\" + own;
  make(version, Made::version_without_marker);
  size_t length = 0;
  DWORD error = 0;
  const unsigned char* made = list_version(version.c_str(), length, error);
  ASSERT_NE(made, nullptr) << error;
  const std::string listing(reinterpret_cast<const char*>(made), length);
  // app.dll, data and data\notes.txt: a size, a time, a count and the name's units each.
  ASSERT_EQ(listing.size(), 3 * 18 + 2 * (wcslen(L"app.dll") + 4 + wcslen(L"data\\notes.txt")));

  auto matches = [&](const std::string& bytes) {
    return version_matches_listing(
        version.c_str(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  };
  EXPECT_TRUE(matches(listing));
  write_file(version + L"\\data\\log.txt", "added by the application");
  EXPECT_TRUE(matches(listing));

  std::string no_name = listing;
  std::memset(no_name.data() + 16, 0, 2);  // the first record's count of units
  std::string past_end = listing;
  past_end[16] = static_cast<char>(0xff);
  const std::pair<const char*, std::string> malformed[] = {
      {"empty", ""},
      {"cut short by a byte", listing.substr(0, listing.size() - 1)},
      {"a record without a name", no_name},
      {"a record that runs past the end", past_end},
      {"a stray byte after the last record", listing + "x"},
  };
  for (const auto& [what, bytes] : malformed) {
    EXPECT_FALSE(matches(bytes)) << what;
  }
  {
    ListedAsLinks links(L"notes.txt");
    EXPECT_FALSE(matches(listing)) << "a listed file that is a link";
  }
  {
    ListedAsLinks links(L"data");
    EXPECT_FALSE(matches(listing)) << "a listed folder that is a link";
  }
  EXPECT_TRUE(matches(listing));
}

// Every attempt's folder that a first start can name is read back by the removal, whatever the
// number of attempts (a one-digit attempt only, before: an attempt from 10 on was never removed).
TEST(StagingNames, EveryAttemptIsReadBackAndNothingElse) {
  const DWORD id = 4294967295u;
  const uint64_t created = 0x01d9aabbccddeeffull;
  for (int attempt : {0, 1, 9, 10, cache_extraction_attempts - 1, 999}) {
    SCOPED_TRACE(attempt);
    wchar_t name[staging_name_capacity];
    format_staging_name(name, own.c_str(), id, created, attempt);
    DWORD read_id = 0;
    uint64_t read_created = 0;
    ASSERT_TRUE(parse_staging_name(name, read_id, read_created)) << narrow(name);
    EXPECT_EQ(read_id, id);
    EXPECT_EQ(read_created, created);
  }
  const std::wstring base = staging_name(own, id, created);
  for (const std::wstring& refused :
       {base + L".", base + L".0", base + L".01", base + L".1000", base + L".1x",
        staging_name(own, id, created).substr(1), own + L"~4294967296~01d9aabbccddeeff"}) {
    DWORD read_id = 0;
    uint64_t read_created = 0;
    EXPECT_FALSE(parse_staging_name(refused.c_str(), read_id, read_created)) << narrow(refused);
  }
}

// The removal never follows a link nor removes another user's folder, whatever its name says (it
// took both, deleting a marker through the link, before). Wine keeps one owner and makes no links;
// the seam says what Windows would.
TEST(CacheVersions, TheRemovalLeavesLinksAndFoldersOfAnotherOwner) {
  auto [ended_id, ended_created] = ended_process();
  const std::wstring names[] = {other(1), staging_name(other(2), ended_id, ended_created)};
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "links" : "another owner's");
    ScratchDirectory scratch;
    std::wstring folder = scratch.path() + L"\\probe";
    for (const std::wstring& name : names) {
      make(folder + L"\\" + name, Made::version);
    }
    std::optional<AnotherOwner> owner;
    std::optional<ListedAsLinks> listing;
    std::optional<SeamHook<&SystemCalls::GetFileInformationByHandleEx>> information;
    if (link) {
      listing.emplace(L"");
      information.emplace(
          [](auto real, HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID read, DWORD size) {
            BOOL done = real(handle, kind, read, size);
            if (kind == FileBasicInfo) {
              static_cast<FILE_BASIC_INFO*>(read)->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            }
            return done;
          });
    } else {
      owner.emplace();
    }

    remove_unused_versions(folder.c_str(), own.c_str());

    for (const std::wstring& name : names) {
      EXPECT_TRUE(path_exists(folder + L"\\" + name + L"\\" + cache_marker_name)) << narrow(name);
      EXPECT_TRUE(path_exists(folder + L"\\" + name + L"\\data\\notes.txt")) << narrow(name);
    }
  }
}

namespace {

// Moves the last-write time of `path` by `seconds`, as a change of its content does.
void move_write_time(const std::wstring& path, int seconds) {
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(path);
  FILETIME created, accessed, written;
  ASSERT_TRUE(GetFileTime(file, &created, &accessed, &written));
  uint64_t time = (uint64_t{written.dwHighDateTime} << 32 | written.dwLowDateTime) +
                  static_cast<int64_t>(seconds) * 10000000;
  written = {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
  CloseHandle(file);
}

// Writes `bytes` over the start of `path` in place, keeping its size and its write time, and then
// moves that time by `seconds` (0: a change that also restores the time).
void change_in_place(const std::wstring& path, const std::string& bytes, int seconds) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(path);
  FILETIME written;
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
  DWORD count = 0;
  EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr));
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
  CloseHandle(file);
  if (seconds != 0) {
    move_write_time(path, seconds);
  }
}

// A version with a program and a library beside data: app.dll, readme.txt, plugins\\extra.pyd,
// data\\settings.db and data\\notes.txt.
void make_application(const std::wstring& version) {
  make(version, Made::version_without_marker);
  create_directories(version + L"\\plugins");
  write_file(version + L"\\plugins\\extra.pyd", "a library of the application");
  write_file(version + L"\\data\\settings.db", "settings as shipped");
  write_file(version + L"\\readme.txt", "read me");
}

}  // namespace

// What the check sees, in each form of the listing: programs and libraries by size and time
// (size only in the older form), other files by their presence only (their size in the older
// form), folders by presence; what the listing does not name, not at all.
TEST(VersionListing, ProgramsAreCheckedBySizeAndTimeOtherFilesByPresence) {
  struct Case {
    const char* what;
    std::function<void(const std::wstring& version)> change;
    bool matches;        // in the current form
    bool older_matches;  // in the older form
  };
  const Case cases[] = {
      {"nothing changed", [](auto&) {}, true, true},
      {"a library changed in place, same size",
       [](auto& v) { change_in_place(v + L"\\plugins\\extra.pyd", "A", 3); }, false, true},
      {"the entry changed in place, same size",
       [](auto& v) { change_in_place(v + L"\\app.dll", "L", 3); }, false, true},
      {"a library changed and its time restored: not seen",
       [](auto& v) { change_in_place(v + L"\\plugins\\extra.pyd", "A", 0); }, true, true},
      {"a library replaced by another file of its size",
       [](auto& v) {
         std::wstring path = v + L"\\plugins\\extra.pyd";
         ASSERT_TRUE(DeleteFileW(path.c_str()));
         write_file(path, "A library of the application");
         move_write_time(path, 5);
       },
       false, true},
      {"a settings file rewritten at another size",
       [](auto& v) { write_file(v + L"\\data\\settings.db", "settings the user chose, longer"); },
       true, false},
      {"a data file's time moved", [](auto& v) { move_write_time(v + L"\\data\\notes.txt", 3); },
       true, true},
      {"a data file removed",
       [](auto& v) { ASSERT_TRUE(DeleteFileW((v + L"\\data\\notes.txt").c_str())); }, false, false},
      {"a data file turned into a folder",
       [](auto& v) {
         ASSERT_TRUE(DeleteFileW((v + L"\\data\\notes.txt").c_str()));
         create_directories(v + L"\\data\\notes.txt");
       },
       false, false},
      {"a library cut short", [](auto& v) { write_file(v + L"\\plugins\\extra.pyd", "a"); }, false,
       false},
      {"a folder removed",
       [](auto& v) {
         ASSERT_TRUE(DeleteFileW((v + L"\\plugins\\extra.pyd").c_str()));
         ASSERT_TRUE(RemoveDirectoryW((v + L"\\plugins").c_str()));
       },
       false, false},
      {"an unlisted file and folder added",
       [](auto& v) {
         create_directories(v + L"\\logs");
         write_file(v + L"\\logs\\today.dll", "written by the application");
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    std::wstring version = scratch.path() + L"\\" + own;
    make_application(version);
    const std::string listing = listing_of(version);
    const std::string older = older_form(listing);
    c.change(version);
    auto bytes = [](const std::string& text) {
      return reinterpret_cast<const unsigned char*>(text.data());
    };
    EXPECT_EQ(version_matches_listing(version.c_str(), bytes(listing), listing.size()), c.matches);
    EXPECT_EQ(
        version_matches_listing(version.c_str(), bytes(older), older.size(), ListingForm::sizes),
        c.older_matches);
  }
}

// Before the application runs, a start checks its marker, its entry and the libraries of the
// folder that the entry imports, transitively (uses_library.dll imports imports_absent.dll);
// the rest is left to the check beside the application. A marker of the older form is checked
// as it was.
TEST(CacheVersions, TheCheckBeforeTheStartSeesTheEntryAndTheLibrariesItImports) {
  struct Case {
    const char* what;
    std::function<void(const std::wstring& version)> change;
    bool held;
  };
  const Case cases[] = {
      {"whole", [](auto&) {}, true},
      {"an imported library changed in place",
       [](auto& v) { change_in_place(v + L"\\imports_absent.dll", "M", 3); }, false},
      {"an imported library removed",
       [](auto& v) { ASSERT_TRUE(DeleteFileW((v + L"\\imports_absent.dll").c_str())); }, false},
      {"the entry changed in place",
       [](auto& v) { change_in_place(v + L"\\uses_library.dll", "M", 3); }, false},
      {"the entry turned into a folder",
       [](auto& v) {
         ASSERT_TRUE(DeleteFileW((v + L"\\uses_library.dll").c_str()));
         create_directories(v + L"\\uses_library.dll");
       },
       false},
      {"a data file removed, left to the check beside the application",
       [](auto& v) { ASSERT_TRUE(DeleteFileW((v + L"\\data\\notes.txt").c_str())); }, true},
      {"a library nothing imports changed, left to the check beside the application",
       [](auto& v) { change_in_place(v + L"\\plugins\\extra.pyd", "A", 3); }, true},
      {"found damaged by an earlier check beside the application",
       [](auto& v) { write_file(v + L"\\" + cache_check_name, std::string(4, '\xff')); }, false},
  };
  for (bool older : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (older ? ", older marker" : ""));
      ScratchDirectory scratch;
      std::wstring version = scratch.path() + L"\\" + own;
      make_application(version);
      ASSERT_TRUE(DeleteFileW((version + L"\\app.dll").c_str()));
      for (const wchar_t* library : {L"uses_library.dll", L"imports_absent.dll"}) {
        write_file(version + L"\\" + library,
                   read_file(fixture_path(std::wstring(L"e2e\\nested-missing-app\\") + library)));
      }
      write_version_marker(version, older);
      c.change(version);
      // A same-size change is seen through the time, which the older form does not hold.
      bool held = c.held || (older && std::string(c.what).find("in place") != std::string::npos);
      EXPECT_EQ(hold_complete_version(version.c_str(), L"uses_library.dll"), held);
      release_held_version();
    }
  }
}

// The check beside the application goes folder by folder from where the last one stopped, keeps
// its place in the version's check file, starts over once it has passed the last folder, and
// once it has found damage, no start takes the version for complete.
TEST(CacheVersions, TheCheckBesideTheApplicationGoesOnWhereItStoppedAndRetiresDamage) {
  ScratchDirectory scratch;
  std::wstring version = scratch.path() + L"\\" + own;
  make_application(version);
  write_version_marker(version);
  std::wstring check = version + L"\\" + cache_check_name;
  auto place = [&] {
    std::string bytes = read_file(check);
    uint32_t value = 0;
    EXPECT_EQ(bytes.size(), sizeof value);
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
  };
  // The version's own folder first, then data and plugins.
  ASSERT_TRUE(hold_complete_version(version.c_str(), L"app.dll"));
  EXPECT_EQ(check_beside_application(1), CheckOutcome::unfinished);
  EXPECT_EQ(place(), 1u);
  release_held_version();

  // A start after damage to the folder already checked runs, and its check goes on with the
  // others, which are whole: the damage is found when the check starts over.
  ASSERT_TRUE(DeleteFileW((version + L"\\readme.txt").c_str()));
  ASSERT_TRUE(hold_complete_version(version.c_str(), L"app.dll"));
  EXPECT_EQ(check_beside_application(UINT32_MAX), CheckOutcome::whole);
  EXPECT_EQ(place(), 0u);
  release_held_version();
  ASSERT_TRUE(hold_complete_version(version.c_str(), L"app.dll"));
  EXPECT_EQ(check_beside_application(UINT32_MAX), CheckOutcome::damaged);
  EXPECT_EQ(place(), UINT32_MAX);
  release_held_version();
  EXPECT_FALSE(hold_complete_version(version.c_str(), L"app.dll"));
  EXPECT_TRUE(DeleteFileW((version + L"\\" + cache_marker_name).c_str()));
}
