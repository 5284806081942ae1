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
// same snapshot twice means nothing was created, written, renamed or deleted in between.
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
      if (name == L"." || name == L"..") {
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
    expect_same_files(directory, e2e_fixture(L"probe-app"), {cache_marker_name});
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

// A later start checks the version against the list of files and sizes its marker holds: one that
// lost a file or a folder, holds a file cut short, emptied or turned into a folder, or whose marker
// lists nothing (as a first start of an older launcher wrote it) is retired and extracted again;
// one that only gained a file is run as it is.
TEST(CacheMode, ADamagedVersionIsExtractedAgain) {
  struct Case {
    const char* what;
    std::function<void(const std::wstring& directory)> damage;
    bool extracted_again;
  };
  const std::wstring marker = cache_marker_name;
  const Case cases[] = {
      {"entry DLL removed", [](auto& d) { ASSERT_TRUE(DeleteFileW((d + L"\\probe.dll").c_str())); },
       true},
      {"marker removed",
       [&](auto& d) {
         SetFileAttributesW((d + L"\\" + marker).c_str(), FILE_ATTRIBUTE_NORMAL);
         ASSERT_TRUE(DeleteFileW((d + L"\\" + marker).c_str()));
       },
       true},
      {"entry DLL emptied", [](auto& d) { cut_file(d + L"\\probe.dll", 0); }, true},
      {"data file cut short", [](auto& d) { cut_file(d + L"\\data\\greeting.txt", 3); }, true},
      {"data file removed",
       [](auto& d) {
         ASSERT_TRUE(DeleteFileW((d + L"\\data\\nested\\deeper\\noise.bin").c_str()));
       },
       true},
      {"folder removed",
       [](auto& d) {
         ASSERT_TRUE(DeleteFileW((d + L"\\data\\nested\\deeper\\noise.bin").c_str()));
         ASSERT_TRUE(RemoveDirectoryW((d + L"\\data\\nested\\deeper").c_str()));
         ASSERT_TRUE(RemoveDirectoryW((d + L"\\data\\nested").c_str()));
       },
       true},
      {"file turned into a folder",
       [](auto& d) {
         ASSERT_TRUE(DeleteFileW((d + L"\\data\\empty.txt").c_str()));
         create_directories(d + L"\\data\\empty.txt");
       },
       true},
      {"marker of digest only",
       [&](auto& d) { cut_file(d + L"\\" + marker, payload_digest_units + 1); }, true},
      {"marker listing cut", [&](auto& d) { cut_file(d + L"\\" + marker, 100); }, true},
      {"file added", [](auto& d) { write_file(d + L"\\data\\log.txt", "written by the application"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CacheScratch cache;
    std::wstring directory = run_probe(cache, probe_exe(), 1).extraction_directory();
    c.damage(directory);
    std::map<std::string, std::string> damaged = snapshot(cache.local());

    ProbeReport seen = run_probe(cache, probe_exe(), 2);
    EXPECT_EQ(seen.extraction_directory(), directory);
    EXPECT_EQ(list_directory(cache.application()), std::vector<std::wstring>{name_of(directory)});
    if (c.extracted_again) {
      expect_same_files(directory, e2e_fixture(L"probe-app"), {cache_marker_name});
      // Whole again: a third start runs it as it is.
      std::map<std::string, std::string> repaired = snapshot(cache.local());
      run_probe(cache, probe_exe(), 3);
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
  expect_same_files(directory, e2e_fixture(L"big-app"), {cache_marker_name});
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
  expect_same_files(second, e2e_fixture(L"probe2-app"), {cache_marker_name});

  // The first payload again, and while it runs, the second: neither removes the other's version
  // while the first runs from it.
  HeldLauncher held(cache.scratch(), cache.run(probe_exe(), {L"report", cache.report(3)}));
  ASSERT_TRUE(held.wait_until_held());
  EXPECT_EQ(list_directory(cache.application()), std::vector<std::wstring>{name_of(first)});
  EXPECT_EQ(run_probe(cache, second_exe, 4).extraction_directory(), second);
  EXPECT_THAT(list_directory(cache.application()),
              testing::UnorderedElementsAre(name_of(first), name_of(second)));
  expect_same_files(first, e2e_fixture(L"probe-app"), {cache_marker_name});
  ProcessResult result = held.finish();
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  expect_nothing_left(cache.scratch());
}

// What sits at a version's name and is not a version of this user's (here a file; another user's
// folder or a link is told apart the same way, see CacheVersions) is neither run nor removed: each
// start extracts into a folder of its own and runs from it, and a later start removes the folders
// of the starts that have ended.
TEST(CacheMode, SomethingElseAtTheVersionsNameIsLeftAloneAndEachStartRunsFromItsOwnFolder) {
  std::wstring version;
  {
    CacheScratch first_cache;
    version = name_of(run_probe(first_cache, probe_exe(), 1).extraction_directory());
  }
  CacheScratch cache;
  std::wstring occupied = cache.application() + L"\\" + version;
  create_directories(cache.application());
  write_file(occupied, "not a version");
  std::wstring earlier;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    std::wstring directory = run_probe(cache, probe_exe(), start).extraction_directory();
    EXPECT_EQ(directory.rfind(occupied + L"~", 0), 0u) << narrow(directory);
    EXPECT_NE(directory, earlier);
    EXPECT_EQ(read_file(occupied), "not a version");
    expect_same_files(directory, e2e_fixture(L"probe-app"), {cache_marker_name});
    EXPECT_THAT(list_directory(cache.application()),
                testing::UnorderedElementsAre(version, name_of(directory)));
    earlier = directory;
  }
}
