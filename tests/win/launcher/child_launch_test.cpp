// The parent's launch and wait with real processes: this test program, run as a scenario, plays
// the parent and starts itself again as the child, which reports what it received.
#include "temporary/child_launch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "ending/cleanup.h"
#include "extraction_state.h"
#include "files.h"
#include "paths/executable_path.h"
#include "platform/windows_api.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"
#include "state/process_state.h"

namespace {

// The program name as the parent's C runtime received it, which differs from the module path.
wchar_t typed_name[] = L"typed-name";
wchar_t* typed_argv[] = {typed_name, nullptr};

void act_as_parent() {
  saved_argc = 1;
  saved_argv = typed_argv;
}

std::string variable(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value == nullptr ? "(unset)" : narrow(value);
}

// The system's own text for `code`, as a failure message quotes it.
std::string system_text(DWORD code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 1033, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result(text == nullptr ? "" : text, length);
  LocalFree(text);
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n')) {
    result.pop_back();
  }
  return result;
}

std::wstring parent_folder(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

// A folder with one file, standing for an extraction directory.
std::wstring make_extraction_directory(const ScratchDirectory& scratch) {
  std::wstring directory = scratch.path() + L"\\onefile_test";
  create_directories(directory);
  write_file(directory + L"\\app.dll", "payload");
  return directory;
}

ProcessOptions scratch_options(const ScratchDirectory& scratch) {
  ProcessOptions options;
  options.current_directory = scratch.path();
  options.environment = {{L"TMP", scratch.temp()},
                         {L"TEMP", scratch.temp()},
                         {L"TALVEN_ONEFILE_DIRECTORY", std::nullopt},
                         {L"TALVEN_ORIGINAL_ARGV0", std::nullopt}};
  return options;
}

}  // namespace

// Arguments: extraction directory, which call fails. The failure cleanup is armed, as the parent
// role arms it once its directory exists.
TALVEN_SCENARIO(launch_fails) {
  ExtractionStateGuard state(arguments.at(0));
  act_as_parent();
  arm_failure_cleanup(cleanup_after_failure);
  const std::wstring& what = arguments.at(1);
  SeamHook<&SystemCalls::ResumeThread> resume([&](auto real, HANDLE thread) -> DWORD {
    if (what == L"resume") {
      SetLastError(ERROR_ACCESS_DENIED);
      return static_cast<DWORD>(-1);
    }
    return real(thread);
  });
  // A child that was started but not resumed is ended; its exit code shows by whom.
  SeamHook<&SystemCalls::TerminateProcess> terminate([&](auto real, HANDLE process, UINT code) {
    printf("child terminated with %u\n", code);
    return real(process, code);
  });
  // A launch that gets past the failure under test fails here instead, with a code of its own.
  SeamHook<&SystemCalls::CreateProcessW> create([&](auto real, auto... rest) -> BOOL {
    if (what == L"resume") {
      return real(rest...);
    }
    if (what == L"start-lost") {
      // Unbuffered, so that it is seen even though the process ends abnormally.
      DWORD written = 0;
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "start made\n", 11, &written, nullptr);
      SetLastError(ERROR_INTERNAL_ERROR);
      return FALSE;
    }
    SetLastError(what == L"create-process" ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_FUNCTION);
    return FALSE;
  });
  SeamHook<&SystemCalls::GetModuleFileNameW> module(
      [&](auto real, HMODULE handle, LPWSTR path, DWORD size) -> DWORD {
        if (what.starts_with(L"module-path")) {
          // Unbuffered, so that it is seen even though the process ends abnormally.
          DWORD written = 0;
          WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "module path asked\n", 18, &written, nullptr);
        }
        if (what == L"module-path-missing") {
          SetLastError(ERROR_INVALID_HANDLE);
          return 0;
        }
        DWORD length = real(handle, path, size);
        if (what == L"module-path-cut") {
          // What the system reports for a path longer than the buffer.
          path[size - 1] = L'\0';
          SetLastError(ERROR_INSUFFICIENT_BUFFER);
          return size;
        }
        return length;
      });
  launch_child_and_wait();
  puts("launch_child_and_wait returned");
  return 0;
}

TEST(LaunchChildAndWait, FailuresEndTheParentAndRemoveTheExtractionDirectory) {
  struct Case {
    const wchar_t* what;
    uint32_t exit_code;
    std::string out;
    std::string err;
  };
  std::string lost_starts;
  for (int i = 0; i < child_start_attempts; ++i) {
    lost_starts += "start made\n";
  }
  const Case cases[] = {
      {L"create-process", 2u, "",
       "Error, couldn't launch child ([Error 2] " + system_text(ERROR_FILE_NOT_FOUND) + ")\r\n"},
      // A start that the system lost is made again, a bounded number of times.
      {L"start-lost", 2u, lost_starts,
       "Error, couldn't launch child ([Error 1359] " + system_text(ERROR_INTERNAL_ERROR) + ")\r\n"},
      {L"module-path-missing", 3u, "module path asked\n", ""},
      {L"module-path-cut", 3u, "module path asked\n", ""},
      {L"resume", 2u, "child terminated with 5\r\n",
       "Error, couldn't launch child ([Error 5] " + system_text(ERROR_ACCESS_DENIED) + ")\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.what));
    ScratchDirectory scratch;
    std::wstring directory = make_extraction_directory(scratch);
    ProcessResult result =
        run_scenario("launch_fails", {directory, c.what}, scratch_options(scratch));
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(path_exists(directory));
  }
}

namespace {

// Starts cmd.exe suspended (with `flags` besides) and says whether it is in a job; it never runs.
std::string started_process_in_a_job(DWORD flags = 0) {
  wchar_t command[] = L"cmd.exe /c exit 0";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED | flags, nullptr,
                      nullptr, &startup, &started)) {
    return "not started (" + std::to_string(GetLastError()) + ")";
  }
  BOOL in_job = TRUE;
  IsProcessInJob(started.hProcess, nullptr, &in_job);
  TerminateProcess(started.hProcess, 0);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return in_job ? "in a job" : "in no job";
}

}  // namespace

// Arguments: extraction directory, the child's exit code, the parent's mode, then arguments that
// are passed through. The child (recognised by TALVEN_ONEFILE_DIRECTORY, which only the parent
// sets) prints what it received and ends with the given code.
TALVEN_SCENARIO(launch_real) {
  const std::wstring& mode = arguments.at(2);
  if (_wgetenv(L"TALVEN_ONEFILE_DIRECTORY") != nullptr) {
    // As a child that the system lost before any of the launcher's code ran: ends with a code of
    // the system's (1 as seen under load, 0 as wine reports a killed process), without having
    // said that it started.
    if (mode == L"child-lost") {
      return static_cast<int>(wcstoul(arguments.at(1).c_str(), nullptr, 0));
    }
    signal_child_started();
    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
    printf("in a job: %s\n", in_job ? "yes" : "no");
    // What the application starts stays in the job, in the launcher's sight (which lets go of it
    // when the application ends first); only what asks to leave it does.
    printf("what it starts: %s\n", started_process_in_a_job().c_str());
    printf("what asks to leave: %s\n", started_process_in_a_job(CREATE_BREAKAWAY_FROM_JOB).c_str());
    printf("argv0=%s\n", variable(L"TALVEN_ORIGINAL_ARGV0").c_str());
    printf("directory=%s\n", variable(L"TALVEN_ONEFILE_DIRECTORY").c_str());
    for (const std::wstring& argument : arguments) {
      printf("[%s]\n", narrow(argument).c_str());
    }
    return static_cast<int>(wcstoul(arguments.at(1).c_str(), nullptr, 0));
  }

  ExtractionStateGuard state(arguments.at(0));
  act_as_parent();
  arm_failure_cleanup(cleanup_after_failure);
  // The run's {RANDOM}, which the parent role has always drawn by now; the child's start signal is
  // named by it.
  wchar_t random[12];
  swprintf(random, 12, L"r%010lu", GetCurrentProcessId());
  SetEnvironmentVariableW(L"TALVEN_ONEFILE_RANDOM", random);
  std::optional<SeamHook<&SystemCalls::AssignProcessToJobObject>> no_job;
  if (mode == L"job-refused") {
    // As where the system or a surrounding job allows no job of its own.
    no_job.emplace([](auto, auto...) -> BOOL {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    });
  }
  // A parent that shows critical errors, as one started from the desktop does, starts its child
  // with them not shown (the child takes the mode over, and a loader's failure then shows no box
  // of its own), and has its own mode as it was afterwards. Wine gives every process that mode,
  // so it is seen at the call.
  SetErrorMode(0);
  SeamHook<&SystemCalls::CreateProcessW> create(
      [lose_first = mode == L"start-lost-once"](auto real, auto... rest) mutable -> BOOL {
        printf("started with critical errors %s\n",
               (GetErrorMode() & SEM_FAILCRITICALERRORS) != 0 ? "not shown" : "shown");
        fflush(stdout);  // before what the child writes
        // As wine does now and then under load: the first start is lost before the child runs.
        if (std::exchange(lose_first, false)) {
          SetLastError(ERROR_INTERNAL_ERROR);
          return FALSE;
        }
        return real(rest...);
      });
  std::optional<SeamHook<&SystemCalls::GetExitCodeProcess>> unreadable;
  if (mode == L"exit-code-unreadable") {
    unreadable.emplace([](auto, auto...) -> BOOL {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    });
  }
  std::optional<SeamHook<&SystemCalls::WaitForSingleObject>> wait_fails;
  if (mode == L"wait-fails") {
    // The child's wait fails; the child itself still ends on its own.
    wait_fails.emplace([](auto real, HANDLE handle, DWORD ms) -> DWORD {
      if (ms != INFINITE) {
        return real(handle, ms);
      }
      real(handle, ms);
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    });
  }
  int code = launch_child_and_wait();
  printf("parent: directory %s\n", path_exists(arguments.at(0)) ? "kept" : "removed");
  if (GetErrorMode() != 0) {
    printf("parent: error mode changed\n");
  }
  return code;
}

TEST(LaunchChildAndWait, ChildGetsTheArgumentsAndVariablesAndItsExitCodeIsForwarded) {
  struct Case {
    const wchar_t* exit_code;
    const wchar_t* mode;
    uint32_t parent_exit_code;
    std::string err;  // the parent's; empty when the child's code is forwarded
  };
  // A code that is not the application's is never passed on: the launcher reports its own failure
  // (it forwarded 1 for an unreadable code, and a lost child's code, before).
  const std::string lost =
      "Error, couldn't launch child ([Error 1359] " + system_text(ERROR_INTERNAL_ERROR) + ")\r\n";
  const Case cases[] = {
      {L"7", L"plain", 7u, ""},
      {L"0xC0000005", L"plain", 0xC0000005u, ""},
      {L"1", L"plain", 1u, ""},
      {L"7", L"job-refused", 7u, ""},
      {L"7", L"start-lost-once", 7u, ""},
      {L"7", L"exit-code-unreadable", 2u,
       "Error, couldn't launch child ([Error 5] " + system_text(ERROR_ACCESS_DENIED) + ")\r\n"},
      {L"7", L"wait-fails", 2u,
       "Error, couldn't launch child ([Error 6] " + system_text(ERROR_INVALID_HANDLE) + ")\r\n"},
      {L"1", L"child-lost", 2u, lost},
      {L"0", L"child-lost", 2u, lost},
  };
  const std::vector<std::wstring> passed = {
      L"plain",         L"two words",  L"tab\there",
      L"quote\"inside", L"trailing\\", L"space and trailing\\\\",
      L"x \\\\\"y",     L"",           L"h\u00e9llo \u4e16\u754c"};
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.mode) + " " + narrow(c.exit_code));
    ScratchDirectory scratch;
    std::wstring directory = make_extraction_directory(scratch);
    std::vector<std::wstring> arguments = {directory, c.exit_code, c.mode};
    arguments.insert(arguments.end(), passed.begin(), passed.end());

    ProcessResult result = run_scenario("launch_real", arguments, scratch_options(scratch));

    // Ended with the parent, except where no job could be had: the run goes on without.
    std::string expected = "started with critical errors not shown\r\n";
    if (std::wstring(c.mode) == L"start-lost-once") {
      expected += expected;  // the start that was lost, and the one that ran
    }
    if (std::wstring(c.mode) != L"child-lost") {
      bool job = std::wstring(c.mode) != L"job-refused";
      expected += std::string("in a job: ") + (job ? "yes" : "no") +
                  "\r\nwhat it starts: " + (job ? "in a job" : "in no job") +
                  "\r\nwhat asks to leave: in no job\r\nargv0=typed-name\r\ndirectory=" +
                  narrow(parent_folder(self_path())) + "\r\n";
      for (const std::wstring& argument : arguments) {
        expected += "[" + narrow(argument) + "]\r\n";
      }
    }
    if (c.err.empty()) {
      expected += "parent: directory removed\r\n";
    }
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_code, c.parent_exit_code);
    EXPECT_FALSE(path_exists(directory));
  }
}

// The console closed while the parent waits: the handler (on a thread of its own, as the system
// runs it) terminates the child after its grace period, as interrupted; the main thread's wait
// ends, and each of the two handles on the child is closed exactly once.
TALVEN_SCENARIO(launch_interrupted) {
  if (_wgetenv(L"TALVEN_ONEFILE_DIRECTORY") != nullptr) {
    Sleep(60000);  // the child: far longer than the grace period
    return 5;
  }
  static std::atomic<HANDLE> process{nullptr}, duplicate{nullptr};
  static std::atomic<int> process_closes{0}, duplicate_closes{0};
  HANDLE published = CreateEventW(nullptr, /* manual reset */ TRUE, FALSE, nullptr);

  SeamHook<&SystemCalls::CreateProcessW> create(
      [](auto real, LPCWSTR application, LPWSTR line, LPSECURITY_ATTRIBUTES process_attributes,
         LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags, LPVOID environment,
         LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information) {
        BOOL started = real(application, line, process_attributes, thread_attributes, inherit,
                            flags, environment, directory, startup, information);
        process = information->hProcess;
        return started;
      });
  SeamHook<&SystemCalls::DuplicateHandle> duplicate_hook(
      [](auto real, HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
         DWORD access, BOOL inherit, DWORD options) {
        BOOL done = real(source_process, source, target_process, target, access, inherit, options);
        duplicate = *target;
        return done;
      });
  // The main thread's wait begins only after the duplicate is in the slot; that is when the
  // event is let in.
  SeamHook<&SystemCalls::WaitForSingleObject> wait([published](auto real, HANDLE handle, DWORD ms) {
    if (ms == INFINITE) {
      SetEvent(published);
    }
    return real(handle, ms);
  });
  SeamHook<&SystemCalls::CloseHandle> close([](auto real, HANDLE handle) {
    if (handle == process.load()) {
      ++process_closes;
    } else if (handle == duplicate.load()) {
      ++duplicate_closes;
    }
    return real(handle);
  });

  ExtractionStateGuard state(arguments.at(0));
  act_as_parent();
  BOOL handled = TRUE;
  std::thread console([&] {
    WaitForSingleObject(published, INFINITE);
    handled = console_event_handler(CTRL_CLOSE_EVENT);
  });
  int code = launch_child_and_wait();
  console.join();
  printf("handler returned %d\n", handled);
  printf("child exit code %d\n", code);
  printf("process handle closed %d time(s), duplicate %d time(s)\n", process_closes.load(),
         duplicate_closes.load());
  printf("directory %s\n", path_exists(arguments.at(0)) ? "kept" : "removed");
  return 0;
}

TEST(LaunchChildAndWait, ConsoleClosedWhileWaitingTerminatesTheChildAndClosesEachHandleOnce) {
  ScratchDirectory scratch;
  std::wstring directory = make_extraction_directory(scratch);
  ProcessResult result = run_scenario("launch_interrupted", {directory}, scratch_options(scratch));
  EXPECT_EQ(result.out,
            "handler returned 0\r\n"
            "child exit code -1073741510\r\n"
            "process handle closed 1 time(s), duplicate 1 time(s)\r\n"
            "directory removed\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_code, 0u);
}
