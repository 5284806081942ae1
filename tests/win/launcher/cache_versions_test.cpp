// The versions of a cache-mode application on real folders: when a version counts as complete and
// is held, and which folders beside the running version the first start of a version removes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "another_owner.h"
#include "cache/cache_mode.h"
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

// The marker a first start writes into `version`: the digest line, then the listing of the folder
// as it is now.
void write_version_marker(const std::wstring& version) {
  launch_record_source = &versions_record();
  size_t length = 0;
  DWORD error = 0;
  const unsigned char* listing = list_version(version.c_str(), length, error);
  ASSERT_NE(listing, nullptr) << error;
  write_file(
      version + L"\\" + cache_marker_name,
      narrow(own + own) + "\n" + std::string(reinterpret_cast<const char*>(listing), length));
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
    SeamHook<&SystemCalls::GetFileInformationByHandle> link(
        [](auto real, HANDLE handle, LPBY_HANDLE_FILE_INFORMATION information) {
          BOOL read = real(handle, information);
          information->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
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
  // app.dll, data and data\notes.txt: a size, a count and the name's units each.
  ASSERT_EQ(listing.size(), 3 * 10 + 2 * (wcslen(L"app.dll") + 4 + wcslen(L"data\\notes.txt")));

  auto matches = [&](const std::string& bytes) {
    return version_matches_listing(
        version.c_str(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  };
  EXPECT_TRUE(matches(listing));
  write_file(version + L"\\data\\log.txt", "added by the application");
  EXPECT_TRUE(matches(listing));

  std::string no_name = listing;
  std::memset(no_name.data() + 8, 0, 2);  // the first record's count of units
  std::string past_end = listing;
  past_end[8] = static_cast<char>(0xff);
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
    std::optional<SeamHook<&SystemCalls::GetFileInformationByHandle>> information;
    if (link) {
      listing.emplace(L"");
      information.emplace([](auto real, HANDLE handle, LPBY_HANDLE_FILE_INFORMATION read) {
        BOOL done = real(handle, read);
        read->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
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
