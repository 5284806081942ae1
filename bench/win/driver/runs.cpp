#include "runs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util.h"

namespace {

constexpr DWORD run_limit_ms = 600000;

struct Stamp {
  uint64_t counter, now, created;
};

bool read_stamp(const std::wstring& path, Stamp& stamp) {
  if (!exists(path)) {
    return false;
  }
  std::string bytes = load_file(path);
  if (bytes.size() != sizeof stamp) {
    return false;
  }
  memcpy(&stamp, bytes.data(), sizeof stamp);
  return true;
}

// The process's committed private memory as Windows counts PrivateUsage: the committed regions of
// type MEM_PRIVATE in its address space (no image or file mapping pages).
double committed_private(HANDLE process) {
  double total = 0;
  MEMORY_BASIC_INFORMATION region;
  const char* address = nullptr;
  while (VirtualQueryEx(process, address, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
      total += static_cast<double>(region.RegionSize);
    }
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= address) {
      break;
    }
    address = next;
  }
  return total;
}

// Reads the counters the system reports (wine answers them only while the process lives, and with
// resident memory: RssAnon as PagefileUsage, PrivateUsage 0). Each time the resident figure has
// grown by 1 MiB since the last walk, the main thread is held while the address space is walked
// for the committed figure: a walk under wine takes tens of milliseconds, and walks back to back
// can miss the 1 MiB payload's short extraction, whose own growth triggers a walk here.
struct MemorySampler {
  HANDLE process, main_thread;
  double walked_at_resident = -1;

  void sample(RunResult& result) {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                 sizeof counters)) {
      return;
    }
    double reported = static_cast<double>(
        std::max<SIZE_T>(std::max<SIZE_T>(counters.PrivateUsage, counters.PagefileUsage),
                         counters.PeakPagefileUsage));
    result.peak_private = std::max(result.peak_private, reported);
    result.peak_working_set =
        std::max(result.peak_working_set, static_cast<double>(counters.PeakWorkingSetSize));
    double resident =
        static_cast<double>(std::max<SIZE_T>(counters.PagefileUsage, counters.PrivateUsage));
    if (resident >= walked_at_resident + 1048576.0 || walked_at_resident < 0) {
      walked_at_resident = resident;
      bool held = SuspendThread(main_thread) != static_cast<DWORD>(-1);
      result.peak_committed = std::max(result.peak_committed, committed_private(process));
      if (held) {
        ResumeThread(main_thread);
      }
      ++result.memory_walks;
    }
  }
};

}  // namespace

RunResult run_launcher(const std::wstring& program, const std::wstring& scratch,
                       const RunSettings& settings) {
  bool stamp = settings.measure == Measure::stamp;
  bool sample_memory = settings.measure == Measure::memory;
  bool application_memory = settings.measure == Measure::application_memory;
  std::wstring temp = scratch + L"\\tmp";
  std::wstring stamp_path = scratch + L"\\stamp.bin";
  std::wstring memory_path = scratch + L"\\memory.bin";
  std::wstring local =
      settings.local_app_data.empty() ? scratch + L"\\local" : settings.local_app_data;
  make_directory(scratch);
  make_directory(temp);
  make_directory(local);
  SetEnvironmentVariableW(L"TMP", temp.c_str());
  SetEnvironmentVariableW(L"TEMP", temp.c_str());
  SetEnvironmentVariableW(L"LOCALAPPDATA", local.c_str());
  SetEnvironmentVariableW(L"BENCH_STAMP", stamp ? stamp_path.c_str() : nullptr);
  SetEnvironmentVariableW(L"BENCH_MEMORY", application_memory ? memory_path.c_str() : nullptr);

  std::wstring command = L"\"" + program + L"\"";
  if (!settings.argument.empty()) {
    command += L" \"" + settings.argument + L"\"";
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  RunResult result;
  uint64_t start = counter_now();
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, /* inherit */ FALSE, 0,
                      nullptr, scratch.c_str(), &startup, &process)) {
    fail("cannot start %ls (error %lu)", program.c_str(), GetLastError());
  }
  if (sample_memory) {
    MemorySampler sampler = {process.hProcess, process.hThread};
    uint64_t deadline = GetTickCount64() + run_limit_ms;
    while (WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT) {
      sampler.sample(result);
      if (GetTickCount64() > deadline) {
        fail("%ls did not end within %lu ms", program.c_str(), run_limit_ms);
      }
    }
  } else if (settings.measure == Measure::splash) {
    uint64_t deadline = GetTickCount64() + run_limit_ms;
    while (WaitForSingleObject(process.hProcess, result.splash_ms < 0 ? 1 : 100) == WAIT_TIMEOUT) {
      HWND splash = result.splash_ms < 0 ? FindWindowW(L"TalvenSplash", nullptr) : nullptr;
      if (splash != nullptr && IsWindowVisible(splash)) {
        result.splash_ms = counter_ms(counter_now() - start);
      }
      if (GetTickCount64() > deadline) {
        fail("%ls did not end within %lu ms", program.c_str(), run_limit_ms);
      }
    }
  } else if (WaitForSingleObject(process.hProcess, run_limit_ms) != WAIT_OBJECT_0) {
    fail("%ls did not end within %lu ms", program.c_str(), run_limit_ms);
  }
  uint64_t end = counter_now();
  result.total_ms = counter_ms(end - start);
  if (sample_memory) {
    // On Windows the counters stay readable until the handle is closed; wine answers only while
    // the process lives, so the samples above carry the figure there.
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (K32GetProcessMemoryInfo(process.hProcess,
                                reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                sizeof counters)) {
      result.private_after_exit = static_cast<double>(counters.PeakPagefileUsage);
      result.peak_private = std::max(result.peak_private, result.private_after_exit);
      result.peak_working_set =
          std::max(result.peak_working_set, static_cast<double>(counters.PeakWorkingSetSize));
    }
  }
  CloseHandle(process.hThread);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  result.exit_code = exit_code;

  Stamp entered;
  if (stamp && read_stamp(stamp_path, entered)) {
    result.entry_ms = counter_ms(entered.counter - start);
    result.child_ms = static_cast<double>(entered.now - entered.created) / 10000.0;
  }
  if (application_memory && exists(memory_path)) {
    std::string bytes = load_file(memory_path);
    uint64_t committed = 0;
    if (bytes.size() == sizeof committed) {
      memcpy(&committed, bytes.data(), sizeof committed);
      result.application_committed = static_cast<double>(committed);
    }
  }
  result.leftovers = count_entries(temp);
  SetEnvironmentVariableW(L"BENCH_STAMP", nullptr);
  SetEnvironmentVariableW(L"BENCH_MEMORY", nullptr);
  return result;
}

int command_runs(int argc, wchar_t** argv) {
  if (argc < 5) {
    fail(
        "usage: bench runs REPETITIONS SCRATCH time|stamp|memory|private|splash [cache=DIR] "
        "LABEL=PROGRAM[|ARGUMENT]...");
  }
  int repetitions = _wtoi(argv[1]);
  std::wstring scratch = argv[2];
  const struct {
    const wchar_t* word;
    Measure measure;
    const char* test;
  } measures[] = {{L"time", Measure::time, "time"},
                  {L"stamp", Measure::stamp, "stamp"},
                  {L"memory", Measure::memory, "memory"},
                  {L"private", Measure::application_memory, "private"},
                  {L"splash", Measure::splash, "splash"}};
  RunSettings settings;
  const char* test = nullptr;
  for (const auto& measure : measures) {
    if (wcscmp(argv[3], measure.word) == 0) {
      settings.measure = measure.measure;
      test = measure.test;
    }
  }
  if (test == nullptr) {
    fail("unknown measure %ls", argv[3]);
  }
  int first_program = 4;
  if (wcsncmp(argv[4], L"cache=", 6) == 0) {
    settings.local_app_data = argv[4] + 6;
    make_directory(settings.local_app_data);
    ++first_program;
  }
  struct Program {
    std::wstring label, path, argument;
  };
  std::vector<Program> programs;
  for (int i = first_program; i < argc; ++i) {
    std::wstring assignment = argv[i];
    size_t eq = assignment.find(L'=');
    if (eq == std::wstring::npos) {
      fail("expected LABEL=PROGRAM, got %ls", argv[i]);
    }
    std::wstring path = assignment.substr(eq + 1);
    size_t bar = path.find(L'|');
    std::wstring argument = bar == std::wstring::npos ? L"" : path.substr(bar + 1);
    programs.push_back({assignment.substr(0, eq), path.substr(0, bar), argument});
  }
  make_directory(scratch);
  if (!settings.local_app_data.empty()) {
    // The first start of each cache-mode launcher, so that the rounds measure later starts.
    for (const Program& program : programs) {
      if (program.label.find(L"cache") != std::wstring::npos) {
        RunSettings first = settings;
        first.measure = Measure::time;
        first.argument = program.argument;
        std::wstring run_dir = scratch + L"\\" + program.label + L"-first";
        if (run_launcher(program.path, run_dir, first).exit_code != 0) {
          fail("the first start of %ls failed", program.path.c_str());
        }
        plain_delete(run_dir);
      }
    }
  }
  for (int rep = 0; rep < repetitions; ++rep) {
    // A different program goes first in each round, so none always runs right after another.
    for (size_t k = 0; k < programs.size(); ++k) {
      const Program& program = programs[(k + rep) % programs.size()];
      const std::wstring& label = program.label;
      std::wstring run_dir = scratch + L"\\" + label + L"-" + std::to_wstring(rep);
      RunSettings this_run = settings;
      this_run.argument = program.argument;
      RunResult run = run_launcher(program.path, run_dir, this_run);
      bool stamp = settings.measure == Measure::stamp;
      bool private_memory = settings.measure == Measure::application_memory;
      if (run.exit_code != 0 || (stamp && run.entry_ms < 0) ||
          (private_memory && run.application_committed < 0)) {
        fail("%ls ended with exit code %lu%s", program.path.c_str(), run.exit_code,
             run.exit_code == 0 ? " without entering run_code" : "");
      }
      report(test, label, "total_ms", run.total_ms);
      if (run.entry_ms >= 0) {
        report(test, label, "entry_ms", run.entry_ms);
        report(test, label, "child_ms", run.child_ms);
        report(test, label, "after_entry_ms", run.total_ms - run.entry_ms);
      }
      report(test, label, "leftovers", static_cast<double>(run.leftovers));
      if (run.splash_ms >= 0) {
        report(test, label, "splash_ms", run.splash_ms);
      }
      if (settings.measure == Measure::memory) {
        report(test, label, "peak_committed", run.peak_committed);
        report(test, label, "memory_walks", static_cast<double>(run.memory_walks));
        report(test, label, "peak_private", run.peak_private);
        report(test, label, "peak_working_set", run.peak_working_set);
        report(test, label, "private_after_exit", run.private_after_exit);
      }
      if (private_memory) {
        report(test, label, "application_committed", run.application_committed);
      }
      plain_delete(run_dir);
    }
  }
  return 0;
}
