// with-temp PROGRAM [ARGUMENTS...]: runs PROGRAM with TMP and TEMP set to the folder named by the
// environment variable WITH_TEMP_DIR and returns its exit code.
//
// Wine takes TMP and TEMP from its registry, whatever the Unix environment says; this is how the
// scripts give each launcher they start a temporary folder of its own. Like a shell waiting for
// its job, it leaves Ctrl-C and Ctrl-Break to the program, which shares its console, and still
// returns that program's exit code.
#include <windows.h>

#include <cstdio>

namespace {

// The command line after its first word, exactly as it was given (the first word follows the
// C runtime's rule for the program name: quoted, or up to the first blank).
const wchar_t* after_first_word(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"') {
      ++line;
    }
    if (*line == L'"') {
      ++line;
    }
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') {
      ++line;
    }
  }
  while (*line == L' ' || *line == L'\t') {
    ++line;
  }
  return line;
}

BOOL WINAPI leave_to_the_program(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

}  // namespace

int wmain() {
  SetConsoleCtrlHandler(leave_to_the_program, TRUE);
  wchar_t folder[32768];
  DWORD length = GetEnvironmentVariableW(L"WITH_TEMP_DIR", folder, 32768);
  if (length == 0 || length >= 32768) {
    fprintf(stderr, "with-temp: set WITH_TEMP_DIR to the folder to use as TMP and TEMP\n");
    return 125;
  }
  SetEnvironmentVariableW(L"TMP", folder);
  SetEnvironmentVariableW(L"TEMP", folder);
  SetEnvironmentVariableW(L"WITH_TEMP_DIR", nullptr);
  static wchar_t command[32768];
  lstrcpynW(command, after_first_word(GetCommandLineW()), 32768);
  if (command[0] == L'\0') {
    fprintf(stderr, "with-temp: name the program to run\n");
    return 125;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    fprintf(stderr, "with-temp: cannot start the program (error %lu)\n", GetLastError());
    return 125;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  return static_cast<int>(exit_code);
}
