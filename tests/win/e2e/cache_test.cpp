// Cache mode as a user runs it, with LOCALAPPDATA pointing at a scratch folder: the first start
// extracts into the application's folder there, later starts run the application from it in the
// process the user started and write nothing, a damaged version is extracted again, simultaneous
// first starts share one version, and a new payload of the application replaces the old one once
// no process uses it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <future>
#include <regex>

#include "cache/cache_mode.h"
#include "cache/version_check.h"
#include "launch_record.h"
#include "launcher_run.h"
#include "platform/windows_api.h"

namespace {

std::wstring probe_exe() { return e2e_fixture(L"probe-cache.exe"); }

// A scratch folder whose local\ stands for the user's local application data.
class CacheScratch {
 public:
  const ScratchDirectory& scratch() const { return scratch_; }
  std::wstring local() const { return scratch_.path() + L"\\local"; }
  // The probe's folder in the cache; its versions are the folders in it.
  std::wstring application() const { return local() + L"\\Talven\\probe"; }
  std::wstring report(int number) const {
    return scratch_.path() + L"\\report" + std::to_wstring(number) + L".txt";
  }
  LauncherRun run(const std::wstring& program, std::vector<std::wstring> arguments) const {
    LauncherRun run = launcher(program, std::move(arguments));
    run.environment.push_back({L"LOCALAPPDATA", local()});
    return run;
  }

 private:
  ScratchDirectory scratch_;
};

// Every file and folder below `root` with its attributes, size and creation and write times: the
// same snapshot twice means nothing was created, written, renamed or deleted in between. The check
// file, where every start's check beside the application keeps its place, is left out.
std::map<std::string, std::string> snapshot(const std::wstring& root) {
  std::map<std::string, std::string> entries;
  std::vector<std::wstring> pending = {L""};
  while (!pending.empty()) {
    std::wstring relative = pending.back();
    pending.pop_back();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + relative + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      continue;
    }
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L".." || name == cache_check_name) {
        continue;
      }
      char state[128];
      snprintf(state, sizeof state, "attributes %lx size %lu created %lx:%lx written %lx:%lx",
               found.dwFileAttributes, found.nFileSizeLow, found.ftCreationTime.dwHighDateTime,
               found.ftCreationTime.dwLowDateTime, found.ftLastWriteTime.dwHighDateTime,
               found.ftLastWriteTime.dwLowDateTime);
      entries[narrow(relative + L"\\" + name)] = state;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        pending.push_back(relative + L"\\" + name);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  return entries;
}

std::wstring name_of(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

// Runs the probe from `program` with a report, expects it to end with 0 and gives the report.
ProbeReport run_probe(const CacheScratch& cache, const std::wstring& program, int number) {
  ProcessResult result =
      run_launcher(cache.scratch(), cache.run(program, {L"report", cache.report(number)}));
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  expect_nothing_left(cache.scratch());
  return ProbeReport(cache.report(number));
}

}  // namespace

TEST(CacheMode, FirstStartExtractsOnceAndLaterStartsRunWithoutWritingOrAChild) {
  CacheScratch cache;
  std::map<std::string, std::string> after_first;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::wstring report = cache.report(start);
    ProcessResult result =
        run_launcher(cache.scratch(), cache.run(probe_exe(), {L"report", report, L"exit", L"7"}));
    EXPECT_EQ(result.exit_code, 7u) << result.out << result.err;
    EXPECT_EQ(result.out + result.err, "");

    ProbeReport seen(report);
    // The process this test started is the one that runs the application.
    EXPECT_EQ(seen.number("parent-pid"), GetCurrentProcessId());
    EXPECT_EQ(seen.arguments(),
              (std::vector<std::wstring>{probe_exe(), L"report", report, L"exit", L"7"}));
    EXPECT_EQ(seen.value("module"), probe_exe());
    // Also for the C runtime, whose copy of the environment was taken before they were set.
    for (const char* key : {"env", "getenv", "_wgetenv"}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(seen.env(L"TALVEN_ORIGINAL_ARGV0", key), probe_exe());
      EXPECT_EQ(seen.env(L"TALVEN_ONEFILE_DIRECTORY", key),
                probe_exe().substr(0, probe_exe().rfind(L'\\')));
    }
    std::wstring directory = seen.extraction_directory();
    EXPECT_EQ(directory.substr(0, directory.rfind(L'\\')), cache.application());
    EXPECT_TRUE(std::regex_match(name_of(directory), std::wregex(L"[0-9a-f]{32}")))
        << narrow(directory);
    EXPECT_EQ(seen.value("library"), directory + L"\\probe.dll");
    EXPECT_EQ(list_directory(cache.application()), std::vector<std::wstring>{name_of(directory)});
    expect_same_files(directory, e2e_fixture(L"probe-app"), {cache_marker_name, cache_check_name});
    expect_nothing_left(cache.scratch());

    if (start == 1) {
      after_first = snapshot(cache.local());
    } else {
      EXPECT_EQ(snapshot(cache.local()), after_first);
    }
  }
}

// Keeps the first `size` bytes of an existing file (hidden or not) and drops the rest.
void cut_file(const std::wstring& path, int64_t size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(path);
  LARGE_INTEGER at;
  at.QuadPart = size;
  EXPECT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(file));
  CloseHandle(file);
}

// Writes one byte over the start of `path`, keeping its size, and moves its write time on by a
// second, as an edit in place does.
void change_in_place(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(path);
  FILETIME written;
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
  char first = 0;
  DWORD count = 0;
  ASSERT_TRUE(ReadFile(file, &first, 1, &count, nullptr));
  first = static_cast<char>(first ^ 0x20);
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  EXPECT_TRUE(WriteFile(file, &first, 1, &count, nullptr));
  uint64_t time = (uint64_t{written.dwHighDateTime} << 32 | written.dwLowDateTime) + 10000000;
  written = {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
  CloseHandle(file);
}

// Whether the check beside the application has found the version in `directory` damaged, within
// 60 s.
bool found_damaged(const std::wstring& directory) {
  for (int i = 0; i < 6000; ++i) {
    std::string place;
    if (read_file(directory + L"\\" + cache_check_name, place) && place == std::string(4, '\xff')) {
      return true;
    }
    Sleep(10);
  }
  return false;
}

// A later start checks the version against the list its marker holds. Damage that would break the
// run at once (marker, entry DLL) is repaired before the application starts; damage elsewhere (a
// data file or folder missing) is found by the check beside the running application, and the next
// start repairs it. A data file rewritten at another size, as an application rewrites its
// settings, and a file added are not damage.
TEST(CacheMode, ADamagedVersionIsExtractedAgain) {
  enum class Repaired { before_the_run, by_the_next_start, never };
  struct Case {
    const char* what;
    std::function<void(const std::wstring& directory)> damage;
    Repaired repaired;
  };
  const std::wstring marker = cache_marker_name;
  auto remove_marker = [&](const std::wstring& d) {
    SetFileAttributesW((d + L"\\" + marker).c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(DeleteFileW((d + L"\\" + marker).c_str()));
  };
  const Case cases[] = {
      {"entry DLL removed", [](auto& d) { ASSERT_TRUE(DeleteFileW((d + L"\\probe.dll").c_str())); },
       Repaired::before_the_run},
      {"marker removed", remove_marker, Repaired::before_the_run},
      {"marker replaced by a folder",
       [&](auto& d) {
         remove_marker(d);
         create_directories(d + L"\\" + marker);
         write_file(d + L"\\" + marker + L"\\inside.txt", "not a marker");
       },
       Repaired::before_the_run},
      {"entry DLL emptied", [](auto& d) { cut_file(d + L"\\probe.dll", 0); },
       Repaired::before_the_run},
      {"entry DLL changed in place, same size",
       [](auto& d) { change_in_place(d + L"\\probe.dll"); }, Repaired::before_the_run},
      {"marker of digest only",
       [&](auto& d) { cut_file(d + L"\\" + marker, payload_digest_units + 1); },
       Repaired::before_the_run},
      {"marker listing cut", [&](auto& d) { cut_file(d + L"\\" + marker, 100); },
       Repaired::before_the_run},
      {"data file removed",
       [](auto& d) {
         ASSERT_TRUE(DeleteFileW((d + L"\\data\\nested\\deeper\\noise.bin").c_str()));
       },
       Repaired::by_the_next_start},
      {"folder removed",
       [](auto& d) {
         ASSERT_TRUE(DeleteFileW((d + L"\\data\\nested\\deeper\\noise.bin").c_str()));
         ASSERT_TRUE(RemoveDirectoryW((d + L"\\data\\nested\\deeper").c_str()));
         ASSERT_TRUE(RemoveDirectoryW((d + L"\\data\\nested").c_str()));
       },
       Repaired::by_the_next_start},
      {"file turned into a folder",
       [](auto& d) {
         ASSERT_TRUE(DeleteFileW((d + L"\\data\\empty.txt").c_str()));
         create_directories(d + L"\\data\\empty.txt");
       },
       Repaired::by_the_next_start},
      {"data file rewritten at another size",
       [](auto& d) { write_file(d + L"\\data\\greeting.txt", "settings the user changed"); },
       Repaired::never},
      {"file added",
       [](auto& d) { write_file(d + L"\\data\\log.txt", "written by the application"); },
       Repaired::never},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheScratch cache;
    std::wstring directory = run_probe(cache, probe_exe(), 1).extraction_directory();
    c.damage(directory);
    std::map<std::string, std::string> damaged = snapshot(cache.local());

    int next = 2;
    if (c.repaired == Repaired::by_the_next_start) {
      // This start runs the version as it is, while the check beside it finds the damage.
      HeldLauncher held(cache.scratch(), cache.run(probe_exe(), {L"report", cache.report(next)}));
      ASSERT_TRUE(held.wait_until_held());
      EXPECT_TRUE(found_damaged(directory));
      EXPECT_EQ(snapshot(cache.local()), damaged);
      ProcessResult result = held.finish();
      EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
      ++next;
    }
    ProbeReport seen = run_probe(cache, probe_exe(), next);
    EXPECT_EQ(seen.extraction_directory(), directory);
    EXPECT_EQ(list_directory(cache.application()), std::vector<std::wstring>{name_of(directory)});
    if (c.repaired != Repaired::never) {
      expect_same_files(directory, e2e_fixture(L"probe-app"),
                        {cache_marker_name, cache_check_name});
      // Whole again: a later start runs it as it is.
      std::map<std::string, std::string> repaired = snapshot(cache.local());
      run_probe(cache, probe_exe(), next + 1);
      EXPECT_EQ(snapshot(cache.local()), repaired);
    } else {
      EXPECT_EQ(snapshot(cache.local()), damaged);
    }
  }
}

TEST(CacheMode, AFirstStartThatFailsLeavesNothingInTheCache) {
  CacheScratch cache;
  ProcessResult result =
      run_launcher(cache.scratch(), cache.run(e2e_fixture(L"cut_frame-cache.exe"), {}));
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "Error, couldn't decode attached data.\r\n");
  EXPECT_TRUE(path_exists(cache.application()));
  EXPECT_EQ(list_directory(cache.application()), std::vector<std::wstring>{});
  expect_nothing_left(cache.scratch());
}

// The large payload takes long enough to extract that both starts are still extracting when the
// first of them puts its folder in place; the check on the marker's time makes sure of it.
TEST(CacheMode, TwoSimultaneousFirstStartsBothRunFromOneVersion) {
  CacheScratch cache;
  ScratchDirectory elsewhere;
  std::wstring program = e2e_fixture(L"big-cache.exe");
  std::wstring second_report = elsewhere.path() + L"\\report.txt";
  auto first = std::async(std::launch::async, [&] {
    return run_launcher(cache.scratch(), cache.run(program, {L"report", cache.report(1)}));
  });
  auto second = std::async(std::launch::async, [&] {
    return run_launcher(elsewhere, cache.run(program, {L"report", second_report}));
  });
  ProcessResult results[] = {first.get(), second.get()};
  for (const ProcessResult& result : results) {
    EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  }
  ProbeReport reports[] = {ProbeReport(cache.report(1)), ProbeReport(second_report)};
  std::wstring directory = reports[0].extraction_directory();
  EXPECT_EQ(reports[1].extraction_directory(), directory);
  // Named for its entry DLL, probe.dll, as the probe's own versions are.
  EXPECT_EQ(list_directory(cache.application()), std::vector<std::wstring>{name_of(directory)});
  expect_same_files(directory, e2e_fixture(L"big-app"), {cache_marker_name, cache_check_name});
  expect_nothing_left(cache.scratch());
  expect_nothing_left(elsewhere);

  WIN32_FILE_ATTRIBUTE_DATA marker;
  ASSERT_TRUE(GetFileAttributesExW((directory + L"\\" + cache_marker_name).c_str(),
                                   GetFileExInfoStandard, &marker));
  uint64_t completed =
      uint64_t{marker.ftLastWriteTime.dwHighDateTime} << 32 | marker.ftLastWriteTime.dwLowDateTime;
  for (const ProbeReport& report : reports) {
    EXPECT_LT(wcstoull(report.value("created").c_str(), nullptr, 10), completed)
        << "a start that began after the version was complete did not extract";
  }
}

TEST(CacheMode, ANewPayloadReplacesTheOldVersionOnceNoProcessUsesIt) {
  CacheScratch cache;
  std::wstring second_exe = e2e_fixture(L"probe2-cache.exe");
  std::wstring first = run_probe(cache, probe_exe(), 1).extraction_directory();
  std::wstring second = run_probe(cache, second_exe, 2).extraction_directory();
  EXPECT_NE(first, second);
  EXPECT_EQ(list_directory(cache.application()), std::vector<std::wstring>{name_of(second)});
  expect_same_files(second, e2e_fixture(L"probe2-app"), {cache_marker_name, cache_check_name});

  // The first payload again, and while it runs, the second: neither removes the other's version
  // while the first runs from it.
  HeldLauncher held(cache.scratch(), cache.run(probe_exe(), {L"report", cache.report(3)}));
  ASSERT_TRUE(held.wait_until_held());
  EXPECT_EQ(list_directory(cache.application()), std::vector<std::wstring>{name_of(first)});
  EXPECT_EQ(run_probe(cache, second_exe, 4).extraction_directory(), second);
  EXPECT_THAT(list_directory(cache.application()),
              testing::UnorderedElementsAre(name_of(first), name_of(second)));
  expect_same_files(first, e2e_fixture(L"probe-app"), {cache_marker_name, cache_check_name});
  ProcessResult result = held.finish();
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  expect_nothing_left(cache.scratch());
}

// A file at a version's name is in the way of every start: the first start removes it and puts
// the version there, and later starts run from it. (Another user's folder or a link there is left
// alone, see CacheVersions.)
TEST(CacheMode, AFileAtTheVersionsNameGivesWayToTheVersion) {
  std::wstring version;
  {
    CacheScratch first_cache;
    version = name_of(run_probe(first_cache, probe_exe(), 1).extraction_directory());
  }
  CacheScratch cache;
  std::wstring occupied = cache.application() + L"\\" + version;
  create_directories(cache.application());
  write_file(occupied, "not a version");
  std::map<std::string, std::string> after_first;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    EXPECT_EQ(run_probe(cache, probe_exe(), start).extraction_directory(), occupied);
    expect_same_files(occupied, e2e_fixture(L"probe-app"), {cache_marker_name, cache_check_name});
    EXPECT_EQ(list_directory(cache.application()), std::vector<std::wstring>{version});
    if (start == 1) {
      after_first = snapshot(cache.local());
    } else {
      EXPECT_EQ(snapshot(cache.local()), after_first);
    }
  }
}
