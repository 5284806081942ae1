/* A program as users bring them, packed as a program entry by the tests (one source, built as a
 * console and a GUI program for x86-64 and as a console program for i386). It does what its
 * arguments say, in order:
 *   report FILE    writes FILE (UTF-16 lines "key=value"): its command line as typed, each
 * argument, its module path and current directory, and the TALVEN_* variables it sees echo-stdin
 * copies standard input to standard output say TEXT       writes TEXT and a line end to standard
 * output spawn FILE     starts its own executable again with "wait-gone FILE", left running
 *   wait-gone FILE waits until FILE no longer exists (at most 60 s), then writes FILE.done: "files
 *                  kept" or "files gone" (whether its data file was still there), and its id
 *   ctrl-c         waits for Ctrl-C and ends with 0xC000013A when it comes (at most 60 s)
 *   exit N         ends with N (decimal or 0x hexadecimal, all 32 bits)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static const wchar_t *const variables[] = {L"TALVEN_ONEFILE_PARENT",    L"TALVEN_ONEFILE_START",
                                           L"TALVEN_ONEFILE_TIME_US",   L"TALVEN_ONEFILE_RANDOM",
                                           L"TALVEN_ONEFILE_DIRECTORY", L"TALVEN_ORIGINAL_ARGV0"};

static void line(FILE *out, const wchar_t *key, const wchar_t *value) {
  fwprintf(out, L"%ls=%ls\n", key, value);
}

static void report(const wchar_t *path, int argc, wchar_t **argv) {
  FILE *out = _wfopen(path, L"w, ccs=UTF-16LE");
  if (out == NULL) {
    exit(90);
  }
  wchar_t text[32768];
  line(out, L"command_line", GetCommandLineW());
  for (int i = 0; i < argc; ++i) {
    line(out, L"argument", argv[i]);
  }
  GetModuleFileNameW(NULL, text, 32768);
  line(out, L"module", text);
  GetCurrentDirectoryW(32768, text);
  line(out, L"current_directory", text);
  swprintf(text, 32768, L"%lu", GetCurrentProcessId());
  line(out, L"pid", text);
  for (size_t i = 0; i < sizeof variables / sizeof variables[0]; ++i) {
    if (GetEnvironmentVariableW(variables[i], text, 32768) > 0) {
      line(out, variables[i], text);
    }
  }
  fclose(out);
}

static BOOL exists(const wchar_t *path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

/* Starts its own executable with TAIL after its path, left running, without standard handles (it
 * outlives whoever reads them). */
static BOOL start_self(const wchar_t *tail) {
  wchar_t module[32768], command[65536 + 32768];
  GetModuleFileNameW(NULL, module, 32768);
  swprintf(command, sizeof command / sizeof command[0], L"\"%ls\" %ls", module, tail);
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(module, command, NULL, NULL, FALSE, DETACHED_PROCESS, NULL, NULL, &startup,
                      &process)) {
    return FALSE;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return TRUE;
}

static volatile LONG interrupted = 0;
static BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT) {
    InterlockedExchange(&interrupted, 1);
    return TRUE;
  }
  return FALSE;
}

int wmain(int argc, wchar_t **argv) {
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"report") == 0 && i + 1 < argc) {
      report(argv[++i], argc, argv);
    } else if (wcscmp(argv[i], L"echo-stdin") == 0) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        fwrite(buffer, 1, n, stdout);
      }
      fflush(stdout);
    } else if (wcscmp(argv[i], L"say") == 0 && i + 1 < argc) {
      wprintf(L"%ls\n", argv[++i]);
      fflush(stdout);
    } else if (wcscmp(argv[i], L"spawn") == 0 && i + 1 < argc) {
      wchar_t tail[65536];
      swprintf(tail, 65536, L"wait-gone \"%ls\"", argv[++i]);
      if (!start_self(tail)) {
        return 91;
      }
    } else if (wcscmp(argv[i], L"relay") == 0 && i + 1 < argc) {
      wchar_t tail[65536];
      swprintf(tail, 65536, L"sleep 1000 note-pid \"%ls.relay\" spawn \"%ls\"", argv[i + 1],
               argv[i + 1]);
      ++i;
      if (!start_self(tail)) {
        return 91;
      }
    } else if (wcscmp(argv[i], L"sleep") == 0 && i + 1 < argc) {
      Sleep((DWORD)wcstoul(argv[++i], NULL, 10));
    } else if (wcscmp(argv[i], L"note-pid") == 0 && i + 1 < argc) {
      FILE *out = _wfopen(argv[++i], L"w");
      if (out != NULL) {
        fprintf(out, "%lu\n", GetCurrentProcessId());
        fclose(out);
      }
    } else if (wcscmp(argv[i], L"wait-gone") == 0 && i + 1 < argc) {
      const wchar_t *path = argv[++i];
      for (int waited = 0; exists(path) && waited < 60000; waited += 20) {
        Sleep(20);
      }
      wchar_t done[32768];
      swprintf(done, 32768, L"%ls.done", path);
      /* Proof that its own files were still there when it was let go: the data file beside it
       * (an image in use cannot be deleted, so the program itself would prove nothing). */
      wchar_t data[32768];
      GetModuleFileNameW(NULL, data, 32768);
      wcscpy(wcsrchr(data, L'\\') + 1, L"data\\settings.txt");
      /* Written beside it and then renamed, so that the test, which waits for FILE.done to
       * appear, never reads it half written. */
      wchar_t partial[32800];
      swprintf(partial, 32800, L"%ls.partial", done);
      FILE *out = _wfopen(partial, L"w");
      if (out != NULL) {
        fprintf(out, "%s\n%lu\n", exists(data) ? "files kept" : "files gone",
                GetCurrentProcessId());
        fclose(out);
        MoveFileExW(partial, done, MOVEFILE_REPLACE_EXISTING);
      }
    } else if (wcscmp(argv[i], L"ctrl-c") == 0) {
      SetConsoleCtrlHandler(on_console_event, TRUE);
      puts("waiting");
      fflush(stdout);
      for (int waited = 0; !interrupted && waited < 60000; waited += 10) {
        Sleep(10);
      }
      return interrupted ? (int)0xC000013A : 92;
    } else if (wcscmp(argv[i], L"exit") == 0 && i + 1 < argc) {
      return (int)wcstoul(argv[++i], NULL, 0);
    }
  }
  return 0;
}
