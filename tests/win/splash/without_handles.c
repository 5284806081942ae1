// without_handles PROGRAM [ARGUMENTS...]: starts PROGRAM with the rest of the command line and no
// standard handles at all, as Explorer starts a GUI program, waits for it and returns its exit
// code. A failing GUI launcher started so shows its message in a box.
#include <windows.h>

int wmain(void) {
  // The command line after this program's own name, which is quoted or ends at the first blank.
  const wchar_t* line = GetCommandLineW();
  if (*line == L'"') {
    for (++line; *line != L'\0' && *line != L'"'; ++line) {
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
  static wchar_t command[32768];
  lstrcpynW(command, line, 32768);
  STARTUPINFOW startup = {0};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process = {0};
  if (!CreateProcessW(NULL, command, NULL, NULL, /* inherit handles */ FALSE, 0, NULL, NULL,
                      &startup, &process)) {
    return 120;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 121;
  GetExitCodeProcess(process.hProcess, &code);
  return (int)code;
}
