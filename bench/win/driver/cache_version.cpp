/*
 * Two benchmark commands for the launcher's cache. One extracts a payload block again and again,
 * with files flushed and with flushing left to the system, then times the check of an extracted
 * tree against its own listing beside a bare walk of that tree. The other starts a whole launcher
 * repeatedly and splits the time until the application is entered into phases, using counter
 * values left in files by the run. Extraction works through the shared payload_block and
 * extraction_directory, so both are set before the payload is opened.
 */
#include "cache_version.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "cache/start_phases.h"
#include "cache/version_listing.h"
#include "payload/extraction.h"
#include "payload/reader.h"
#include "runs.h"
#include "state/process_state.h"
#include "util.h"

namespace {

double extract(const std::wstring& block_path, const std::wstring& directory,
               FileDurability durability) {
  // Has to stay in scope until payload_close, since payload_block points at its bytes.
  MappedFile block(block_path);
  payload_block = {block.data(), block.size()};
  make_directory(directory);
  wcscpy(extraction_directory, directory.c_str());
  remember_extraction_directory();
  // The clock covers opening the payload, extracting and closing it, but not making the directory
  // or forgetting the directory cache.
  uint64_t start = counter_now();
  payload_open();
  bool had_entries = false;
  if (!extract_all_entries(nullptr, durability, had_entries)) {
    fail("the extraction into %ls was interrupted", directory.c_str());
  }
  payload_close();
  double ms = counter_ms(counter_now() - start);
  directory_cache_forget();
  return ms;
}

// The floor of any check that reads each file's size: a bare walk of the same tree.
size_t enumerate(const std::wstring& directory) {
  // Counts files and folders alike: two files beside a folder holding three files give 2 + 1 + 3 =
  // 6. A folder that cannot be searched adds nothing below it.
  size_t seen = 0;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    return 0;
  }
  do {
    // Following these two entries would make the recursion go round in the same folder.
    if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) {
      continue;
    }
    ++seen;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      seen += enumerate(directory + L"\\" + found.cFileName);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return seen;
}

}  // namespace

int command_version(int argc, wchar_t** argv) {
  if (argc != 5) {
    fail("usage: bench version REPETITIONS SCRATCH LABEL BLOCK");
  }
  int repetitions = _wtoi(argv[1]);
  std::wstring scratch = argv[2], label = argv[3], block = argv[4];
  make_directory(scratch);
  for (int rep = 0; rep < repetitions; ++rep) {
    for (int k = 0; k < 2; ++k) {
      // Alternates the order: round 0 runs flushed then plain, round 1 plain then flushed, so
      // neither variant always goes first.
      bool flushed = (k + rep) % 2 == 0;
      std::wstring directory =
          scratch + L"\\" + std::to_wstring(rep) + (flushed ? L"-flushed" : L"-plain");
      double ms = extract(block, directory,
                          flushed ? FileDurability::flushed : FileDurability::left_to_the_system);
      report("version", label, flushed ? "flushed_ms" : "plain_ms", ms);
      if (!plain_delete(directory)) {
        fail("could not remove %ls", directory.c_str());
      }
    }
  }
  // A later start's check: one listing of the version's folders against the marker's list.
  std::wstring version = scratch + L"\\version";
  extract(block, version, FileDurability::left_to_the_system);
  size_t length = 0;
  DWORD error = 0;
  const unsigned char* made = list_version(version.c_str(), length, error);
  if (made == nullptr) {
    fail("could not list %ls (error %lu)", version.c_str(), error);
  }
  // Copied by length, so zero bytes in the list are kept and the loop below does not depend on the
  // buffer behind made.
  std::string listing(reinterpret_cast<const char*>(made), length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(listing.data());
  for (int rep = 0; rep < 3 * repetitions; ++rep) {
    uint64_t start = counter_now();
    bool matches = version_matches_listing(version.c_str(), bytes, listing.size());
    report("version", label, "check_ms", counter_ms(counter_now() - start));
    if (!matches) {
      fail("the version in %ls does not match its own listing", version.c_str());
    }
    start = counter_now();
    size_t entries = enumerate(version);
    report("version", label, "walk_ms", counter_ms(counter_now() - start));
    report("version", label, "entries", static_cast<double>(entries));
  }
  report("version", label, "listed_bytes", static_cast<double>(listing.size()));
  plain_delete(version);
  return 0;
}

int command_phases(int argc, wchar_t** argv) {
  if (argc != 6) {
    fail("usage: bench phases REPETITIONS SCRATCH LOCAL LABEL PROGRAM");
  }
  int repetitions = _wtoi(argv[1]);
  std::wstring scratch = argv[2], local = argv[3], label = argv[4], program = argv[5];
  make_directory(scratch);
  make_directory(local);
  RunSettings settings;
  settings.local_app_data = local;
  // This start is not reported. It shares the local folder with the runs below, so they find
  // whatever it left there; only its run directory is deleted.
  if (run_launcher(program, scratch + L"\\first", settings).exit_code != 0) {
    fail("the first start of %ls failed", program.c_str());
  }
  plain_delete(scratch + L"\\first");
  settings.measure = Measure::stamp;
  // Relies on published being the last phase and on values counting up from 0; the names must
  // follow the same order.
  constexpr int phases = static_cast<int>(StartPhase::published) + 1;
  const char* names[phases] = {"chosen_ms", "held_ms", "marker_ms", "checked_ms", "published_ms"};
  for (int rep = 0; rep < repetitions; ++rep) {
    std::wstring run_dir = scratch + L"\\" + std::to_wstring(rep);
    std::wstring notes_path = run_dir + L"\\phases.bin";
    // Set only around the run, so that processes started later do not inherit this path.
    SetEnvironmentVariableW(L"BENCH_PHASES", notes_path.c_str());
    RunResult run = run_launcher(program, run_dir, settings);
    SetEnvironmentVariableW(L"BENCH_PHASES", nullptr);
    std::string stamp = load_file(run_dir + L"\\stamp.bin");
    std::string notes = load_file(notes_path);
    uint64_t entered = 0;
    uint64_t noted[phases];
    // The stamp is three 64-bit values, 24 bytes, with the performance counter first; the notes
    // hold one 64-bit counter value per phase.
    if (run.exit_code != 0 || run.entry_ms < 0 || stamp.size() != 24 ||
        notes.size() != sizeof noted) {
      fail("%ls ended with %lu without its stamp or its phases", program.c_str(), run.exit_code);
    }
    memcpy(&entered, stamp.data(), sizeof entered);
    memcpy(noted, notes.data(), sizeof noted);
    // Each phase ends at its note; the first begins at CreateProcessW, the load at the last note.
    double before = 0;
    for (int phase = 0; phase < phases; ++phase) {
      // Counts back from the entry. With entry_ms 50 and notes 30, 25, 18, 8 and 5 ms before it,
      // at is 20, 25, 32, 42 and 45; the phases are 20, 5, 7, 10 and 3 and the load is 5, adding
      // up to 50. The subtraction is unsigned, so a note must not be later than the entry.
      double at = run.entry_ms - counter_ms(entered - noted[phase]);
      report("phases", label, names[phase], at - before);
      before = at;
    }
    report("phases", label, "load_ms", run.entry_ms - before);
    report("phases", label, "entry_ms", run.entry_ms);
    report("phases", label, "after_entry_ms", run.total_ms - run.entry_ms);
    plain_delete(run_dir);
  }
  return 0;
}
