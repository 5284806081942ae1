#include "temporary/child_launch.h"

#include <cstdlib>
#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "ending/cleanup.h"
#include "ending/session_end.h"
#include "files/image_imports.h"
#include "jobs/application_job.h"
#include "loader/unloadable_module.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
#include "payload/extraction.h"
#include "payload/launch_mode.h"
#include "platform/owned_handle.h"
#include "platform/system.h"
#include "platform/wine.h"
#include "splash/splash.h"
#include "state/process_state.h"
#include "temporary/stale_directories.h"
#include "text/bounded_text.h"

wchar_t child_command_line[child_command_line_capacity];

namespace {

// Where the program name, the first argument of `line`, ends, by the rule that CommandLineToArgvW
// and the C runtime's argument parser share: a quoted name at the next quote (a backslash escapes
// nothing there), any other at the first space or tab.
const wchar_t* after_program_name(const wchar_t* line) {
  if (*line == L'"') {
    const wchar_t* closing = wcschr(line + 1, L'"');
    return closing == nullptr ? line + wcslen(line) : closing + 1;
  }
  return line + wcscspn(line, L" \t");
}

// "Local\talven-child-<RANDOM>": the run's own, as the child finds it from the handshake it was
// started with (66 random bits).
bool start_signal_name(wchar_t (&name)[64]) {
  wchar_t* random = env_get(env_random);
  if (random == nullptr) {
    return false;
  }
  int length = swprintf(name, 64, L"Local\\talven-child-%.11ls", random);
  free(random);
  return length > 0;
}

}  // namespace

ChildStartSignal::ChildStartSignal() {
  wchar_t name[64];
  if (start_signal_name(name)) {
    event_.reset(sys.CreateEventW(/* not inherited */ nullptr, /* manual reset */ TRUE,
                                  /* unset */ FALSE, name));
  }
}

bool ChildStartSignal::seen() const {
  // Without an event there is nothing to tell by: the child counts as started.
  return !event_ || sys.WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0;
}

void signal_child_started() {
  wchar_t name[64];
  if (!start_signal_name(name)) {
    return;
  }
  OwnedHandle event(sys.OpenEventW(EVENT_MODIFY_STATE, /* inherit */ FALSE, name));
  if (event) {
    sys.SetEvent(event.get());
  }
}

bool build_child_command_line(const wchar_t* module_path, const wchar_t* command_line) {
  BoundedText line = {child_command_line, child_command_line_capacity, 0};
  child_command_line[0] = L'\0';
  const wchar_t* rest = after_program_name(command_line);
  // A module path holds no quote, so quoting it needs no escapes.
  if (append_if_fits(line, L"\"", 1) && append_if_fits(line, module_path, wcslen(module_path)) &&
      append_if_fits(line, L"\"", 1) && append_if_fits(line, rest, wcslen(rest))) {
    return true;
  }
  child_command_line[0] = L'\0';
  return false;
}

namespace {

// The launcher's own start-up settings that a child it starts for the user takes over: the
// standard handles, and how a GUI program's first window shows (a shortcut set to "minimised").
STARTUPINFOW startup_for_child() {
  STARTUPINFOW own = {};
  own.cb = sizeof own;
  GetStartupInfoW(&own);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.hStdInput = sys.GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = sys.GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = sys.GetStdHandle(STD_ERROR_HANDLE);
  startup.dwFlags = STARTF_USESTDHANDLES | (own.dwFlags & STARTF_USESHOWWINDOW);
  startup.wShowWindow = own.wShowWindow;
  return startup;
}

// The application's process, started suspended with `child_command_line` and put into a new job
// (where the system allows one) before its first instruction, then resumed; or the failure's code.
struct StartedApplication {
  PROCESS_INFORMATION process = {};
  HANDLE job = nullptr;  // kept open to the end of this process: its closing ends the job
  DWORD error = ERROR_SUCCESS;
};

StartedApplication start_application(const wchar_t* module_path) {
  StartedApplication started;
  STARTUPINFOW startup = startup_for_child();
  started.job = create_application_job();
  // The new process takes this error mode over: with critical errors not shown, the loader ends a
  // program whose DLL is missing without a box of its own, and the launcher's message is the one
  // failure the user sees. The launcher's own mode is as it was once the process exists.
  UINT error_mode = sys.SetErrorMode(0);
  sys.SetErrorMode(error_mode | SEM_FAILCRITICALERRORS);
  // A launcher with neither a console nor standard handles (started detached, as a service or a
  // scheduled task is, or a GUI launcher double-clicked) gives a console program no console
  // either, as the program started that way unpacked would have: else the system makes it a
  // console of its own, a window on the desktop. One whose handles lead somewhere is left as it
  // is: under wine, a console program started from a shell without a terminal has no console yet
  // hears the shell's Ctrl-C, which a detached child would not.
  bool no_console = sys.GetConsoleCP() == 0 && leads_nowhere(STD_INPUT_HANDLE) &&
                    leads_nowhere(STD_OUTPUT_HANDLE) && leads_nowhere(STD_ERROR_HANDLE);
  DWORD console = no_console ? DETACHED_PROCESS : 0;
  for (int attempt = 1;; ++attempt) {
    if (sys.CreateProcessW(module_path, child_command_line, /* process attributes */ nullptr,
                           /* thread attributes */ nullptr, /* inherit handles */ TRUE,
                           NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED | console,
                           /* inherit environment */ nullptr,
                           /* inherit current directory */ nullptr, &startup, &started.process)) {
      break;
    }
    started.error = GetLastError();
    if (!wine_lost_process_start(started.error) || attempt == child_start_attempts) {
      sys.SetErrorMode(error_mode);
      return started;
    }
  }
  sys.SetErrorMode(error_mode);
  started.error = ERROR_SUCCESS;
  // A system without nested jobs, or a surrounding job that forbids it: the run goes on without.
  assign_to_job(started.job, started.process.hProcess);
  // Temporary mode's folder is removed whole, its record with it; a cache version's listing holds
  // only the payload's files, so its record lies beside it.
  wchar_t record[wide_path_capacity];
  running_record_path(extraction_directory, /* beside */ cache_mode_requested(), record);
  watch_application(started.job, started.process.dwProcessId, record);
  if (sys.ResumeThread(started.process.hThread) == static_cast<DWORD>(-1)) {
    started.error = GetLastError();
    sys.TerminateProcess(started.process.hProcess, started.error);
  }
  sys.CloseHandle(started.process.hThread);
  splash_application_started(started.job, started.process.dwProcessId);
  return started;
}

// Waits without limit for the started application and gives its exit code; ends the run as the
// launcher's own failure when its end or code cannot be read, or when `lost` says that the system
// lost it before it ran.
DWORD wait_for_application(HANDLE process, bool (*lost)(DWORD exit_code)) {
  publish_child_process(process);
  // Only now, while the launcher has nothing else to do: the start never waits for it.
  watch_session_end();
  if (!cache_mode_requested()) {
    // While the application starts and runs, not before: the sweep never delays its start.
    sweep_stale_directories();
  }
  // A code read before the process has ended, or not read at all, is not the application's: the
  // run ends as the launcher's own failure rather than pass one on.
  DWORD exit_code = 0;
  DWORD failure = ERROR_SUCCESS;
  if (sys.WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !sys.GetExitCodeProcess(process, &exit_code)) {
    failure = GetLastError();
    if (failure == ERROR_SUCCESS) {
      failure = ERROR_INTERNAL_ERROR;
    }
  } else if (lost != nullptr && lost(exit_code)) {
    failure = ERROR_INTERNAL_ERROR;
  }
  splash_close();
  sys.CloseHandle(process);
  withdraw_child_process();
  if (failure != ERROR_SUCCESS) {
    // The armed cleanup removes the directory.
    fatal_system_error(msg_launch_failed, failure);
  }
  return exit_code;
}

// The run's end once the application's process has ended: its folder goes, unless processes it
// started still run from it, which are let go of (application_job.h) and keep it.
int end_run(DWORD exit_code) {
  if (let_go_of_left_over_processes()) {
    arm_failure_cleanup(nullptr);
    extraction_started = false;
    return static_cast<int>(exit_code);
  }
  cleanup_extraction();
  return static_cast<int>(exit_code);
}

const ChildStartSignal* child_start_signal = nullptr;

bool child_lost(DWORD exit_code) { return wine_lost_child(exit_code, child_start_signal->seen()); }

// The loader's own status for a program that it ended before any of the program's code ran.
bool loader_refused(DWORD exit_code) {
  return exit_code == 0xC0000135 /* STATUS_DLL_NOT_FOUND */ ||
         exit_code == 0xC000007B /* STATUS_INVALID_IMAGE_FORMAT */;
}

// The program's name as the payload has it: its path below the folder it runs from.
const wchar_t* program_name(const wchar_t* folder) {
  size_t length = wcslen(folder);
  return wcsncmp(first_entry_path, folder, length) == 0 && first_entry_path[length] == L'\\'
             ? first_entry_path + length + 1
             : first_entry_path;
}

}  // namespace

int launch_child_and_wait() {
  publish_launch_variables();
  const wchar_t* module_path = get_executable_path(false);
  // The module path in place of the name typed may make the line longer than a process takes.
  if (!build_child_command_line(module_path, sys.GetCommandLineW())) {
    fatal_system_error(msg_launch_failed, ERROR_FILENAME_EXCED_RANGE);
  }

  // From here on the child has the console events; one that came first stops the run instead.
  if (!begin_child_launch()) {
    end_interrupted_run();
  }
  ChildStartSignal started;
  StartedApplication child = start_application(module_path);
  if (child.error != ERROR_SUCCESS) {
    fatal_system_error(msg_launch_failed, child.error);
  }
  child_start_signal = &started;
  DWORD exit_code = wait_for_application(child.process.hProcess, child_lost);
  return end_run(exit_code);
}

int run_program_and_wait() {
  publish_launch_variables();
  // The program is no child role of the launcher, and nothing it starts may be taken for one.
  for (const char* name : {env_parent, env_start, env_time_us, env_random}) {
    env_unset(name);
  }
  // The program's unpacked path in place of the name typed may make the line longer than a
  // process takes: the failure the system would give, before anything is started.
  if (!build_child_command_line(first_entry_path, sys.GetCommandLineW())) {
    fatal_program_failed(program_name(extraction_directory), ERROR_FILENAME_EXCED_RANGE);
  }

  // The program has the console's events from its start on, Ctrl-C included, which the launcher
  // outlives to pass on its code; a close, logoff or shutdown ends both, as for a child.
  if (!!cache_mode_requested() &&
      !sys.SetConsoleCtrlHandler(console_event_handler, /* add */ TRUE)) {
    fatal_error(msg_signal_handler);
  }
  if (!begin_child_launch() && run_state.load() != RunState::child_started) {
    end_interrupted_run();
  }
  wchar_t folder[wide_path_capacity];
  wcscpy(folder, first_entry_path);
  *wcsrchr(folder, L'\\') = L'\0';  // a program's folder: its DLLs are looked for there first
  StartedApplication program = start_application(first_entry_path);
  if (program.error != ERROR_SUCCESS) {
    fatal_program_failed(program_name(extraction_directory), program.error);
  }
  DWORD exit_code = wait_for_application(program.process.hProcess, nullptr);
  // A program whose own code returns such a status keeps it: only a module the walk can blame
  // turns it into the launcher's message.
  if (loader_refused(exit_code)) {
    uint16_t machine = image_machine(first_entry_path);
    if (machine == IMAGE_FILE_MACHINE_AMD64 || machine == IMAGE_FILE_MACHINE_I386) {
      // Told as a library entry's load failure is, with the system's text for it: the status
      // itself has none that FormatMessage gives.
      name_unloadable_module(folder, first_entry_path, machine,
                             exit_code == 0xC0000135 ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
    }
  }
  return end_run(exit_code);
}
