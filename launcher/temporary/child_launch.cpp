#include "temporary/child_launch.h"

#include <cstdlib>
#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "ending/cleanup.h"
#include "ending/session_end.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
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

// A job that ends the processes in it when its last handle closes (this process's, whenever and
// however it ends), so that a killed parent takes its child along and nothing keeps the
// extraction directory in use. Processes that the child starts leave it silently: what the
// application starts on purpose keeps running. nullptr when no such job can be had.
HANDLE create_kill_on_close_job() {
  HANDLE job = sys.CreateJobObjectW(/* default security, not inherited */ nullptr, nullptr);
  if (job == nullptr) {
    return nullptr;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!sys.SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
    sys.CloseHandle(job);
    return nullptr;
  }
  return job;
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

void build_child_command_line(const wchar_t* module_path, const wchar_t* command_line) {
  BoundedText line = {child_command_line, child_command_line_capacity, 0};
  child_command_line[0] = L'\0';
  // A module path holds no quote, so quoting it needs no escapes.
  append_or_end(line, L"\"");
  append_or_end(line, module_path);
  append_or_end(line, L"\"");
  append_or_end(line, after_program_name(command_line));
}

int launch_child_and_wait() {
  publish_launch_variables();
  const wchar_t* module_path = get_executable_path(false);

  STARTUPINFOW startup = {};
  startup.hStdInput = sys.GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = sys.GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = sys.GetStdHandle(STD_ERROR_HANDLE);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;

  build_child_command_line(module_path, sys.GetCommandLineW());

  // From here on the child has the console events; one that came first stops the run instead.
  if (!begin_child_launch()) {
    end_interrupted_run();
  }
  // Kept open to the end of this process: its closing is what ends the child.
  HANDLE job = create_kill_on_close_job();
  PROCESS_INFORMATION child = {};
  // Suspended until it is in the job, so that nothing it starts escapes the job's rules.
  ChildStartSignal started;
  for (int attempt = 1;; ++attempt) {
    if (sys.CreateProcessW(module_path, child_command_line, /* process attributes */ nullptr,
                           /* thread attributes */ nullptr, /* inherit handles */ TRUE,
                           NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED,
                           /* inherit environment */ nullptr,
                           /* inherit current directory */ nullptr, &startup, &child)) {
      break;
    }
    DWORD code = GetLastError();
    if (!wine_lost_process_start(code) || attempt == child_start_attempts) {
      fatal_system_error(msg_launch_failed, code);
    }
  }
  // A system without nested jobs, or a surrounding job that forbids it: the run goes on without.
  if (job != nullptr && !sys.AssignProcessToJobObject(job, child.hProcess)) {
    sys.CloseHandle(job);
  }
  if (sys.ResumeThread(child.hThread) == static_cast<DWORD>(-1)) {
    DWORD code = GetLastError();
    sys.TerminateProcess(child.hProcess, code);
    fatal_system_error(msg_launch_failed, code);
  }
  sys.CloseHandle(child.hThread);
  splash_application_started(job, child.dwProcessId);
  publish_child_process(child.hProcess);
  // Only now, while the parent has nothing else to do: the child's start never waits for it.
  watch_session_end();

  // While the child starts and runs, not before: the sweep never delays the application's start.
  sweep_stale_directories();

  // A code read before the child has ended, or not read at all, is not the application's: the run
  // ends as the launcher's own failure rather than pass one on.
  DWORD exit_code = 0;
  bool failed = false;
  DWORD failure = ERROR_SUCCESS;
  if (sys.WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !sys.GetExitCodeProcess(child.hProcess, &exit_code)) {
    failed = true;
    failure = GetLastError();
  } else if (wine_lost_child(exit_code, started.seen())) {
    failed = true;
    failure = ERROR_INTERNAL_ERROR;
  }
  splash_close();
  sys.CloseHandle(child.hProcess);
  withdraw_child_process();
  if (failed) {
    // The armed cleanup removes the directory.
    fatal_system_error(msg_launch_failed,
                       failure == ERROR_SUCCESS ? ERROR_INTERNAL_ERROR : failure);
  }

  cleanup_extraction();
  return static_cast<int>(exit_code);
}
