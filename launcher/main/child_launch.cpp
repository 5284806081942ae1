#include "main/child_launch.h"

#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "main/cleanup.h"
#include "main/session_end.h"
#include "main/stale_directories.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
#include "platform/system.h"
#include "state/process_state.h"
#include "text/bounded_text.h"

wchar_t child_command_line[child_command_line_capacity];

namespace {

wchar_t module_path[wide_path_capacity];

struct CommandLine {
  BoundedText text = {child_command_line, child_command_line_capacity, 0};

  void append(const wchar_t* units, size_t count) { append_or_end(text, units, count); }
  void append(wchar_t unit) { append(&unit, 1); }
  void append_repeated(wchar_t unit, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      append(unit);
    }
  }
};

// An empty argument is quoted too: left bare, it would vanish from the child's arguments.
bool needs_quotes(const wchar_t* argument) {
  return argument[0] == L'\0' || wcspbrk(argument, L" \t\n\v\"") != nullptr;
}

void append_quoted(CommandLine& line, const wchar_t* argument) {
  line.append(L'"');
  const wchar_t* p = argument;
  for (;;) {
    size_t backslashes = 0;
    while (*p == L'\\') {
      ++backslashes;
      ++p;
    }
    if (*p == L'\0') {
      // Doubled so that the closing quote is not escaped.
      line.append_repeated(L'\\', 2 * backslashes);
      break;
    }
    if (*p == L'"') {
      line.append_repeated(L'\\', 2 * backslashes + 1);
    } else {
      line.append_repeated(L'\\', backslashes);
    }
    line.append(*p);
    ++p;
  }
  line.append(L'"');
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

void fill_module_path() {
  if (module_path[0] != L'\0') {
    return;
  }
  DWORD length = sys.GetModuleFileNameW(nullptr, module_path, wide_path_capacity);
  // Zero is a failure and a full buffer a path cut short; neither can start the right program.
  if (length == 0 || length >= wide_path_capacity) {
    module_path[0] = L'\0';
    abnormal_end();
  }
}

}  // namespace

void build_child_command_line(wchar_t** argv, int argc) {
  CommandLine line;
  child_command_line[0] = L'\0';
  for (int i = 0; i < argc; ++i) {
    if (i > 0) {
      line.append(L' ');
    }
    if (needs_quotes(argv[i])) {
      append_quoted(line, argv[i]);
    } else {
      line.append(argv[i], wcslen(argv[i]));
    }
  }
}

void publish_launch_variables() {
  wchar_t launcher_directory[executable_path_capacity];
  BoundedText directory = {launcher_directory, executable_path_capacity, 0};
  append_or_end(directory, get_executable_path(false));
  wchar_t* last_backslash = wcsrchr(launcher_directory, L'\\');
  if (last_backslash != nullptr) {
    *last_backslash = L'\0';
  }
  env_set(env_directory, launcher_directory);
  env_set(env_original_argv0, saved_argv[0]);
}

int launch_child_and_wait() {
  publish_launch_variables();
  fill_module_path();

  STARTUPINFOW startup = {};
  startup.hStdInput = sys.GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = sys.GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = sys.GetStdHandle(STD_ERROR_HANDLE);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;

  int argc = 0;
  wchar_t** argv = sys.CommandLineToArgvW(sys.GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 1) {
    fatal_system_error(msg_launch_failed, GetLastError());
  }
  argv[0] = module_path;
  build_child_command_line(argv, argc);

  // From here on the child has the console events; one that came first stops the run instead.
  if (!begin_child_launch()) {
    end_interrupted_run();
  }
  // Kept open to the end of this process: its closing is what ends the child.
  HANDLE job = create_kill_on_close_job();
  PROCESS_INFORMATION child = {};
  // Suspended until it is in the job, so that nothing it starts escapes the job's rules. Wine,
  // under load, now and then loses a new process in its own start-up and says so with
  // ERROR_INTERNAL_ERROR; nothing of that process ran, so it is started again.
  for (int attempt = 1;; ++attempt) {
    if (sys.CreateProcessW(module_path, child_command_line, /* process attributes */ nullptr,
                           /* thread attributes */ nullptr, /* inherit handles */ TRUE,
                           NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED,
                           /* inherit environment */ nullptr,
                           /* inherit current directory */ nullptr, &startup, &child)) {
      break;
    }
    DWORD code = GetLastError();
    if (code != ERROR_INTERNAL_ERROR || attempt == child_start_attempts) {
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
  publish_child_process(child.hProcess);
  // Only now, while the parent has nothing else to do: the child's start never waits for it.
  watch_session_end();

  // While the child starts and runs, not before: the sweep never delays the application's start.
  sweep_stale_directories();

  DWORD exit_code = 0;
  sys.WaitForSingleObject(child.hProcess, INFINITE);
  if (!sys.GetExitCodeProcess(child.hProcess, &exit_code)) {
    exit_code = 1;
  }
  sys.CloseHandle(child.hProcess);
  withdraw_child_process();

  cleanup_extraction();
  return static_cast<int>(exit_code);
}
