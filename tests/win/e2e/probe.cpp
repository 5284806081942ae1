// The probe application: a DLL whose run_code reports what a packed application sees and acts on
// its arguments, read as commands in order:
//
//   report FILE          append to FILE (UTF-8, see probe_report.h): pid, parent-pid, created (the
//                        process's creation time), argc, each arg, library (own path), module,
//                        cwd, each TALVEN_* variable, TMP, TEMP, and the launcher's two variables
//                        as the C runtime's getenv and _wgetenv read them
//   exit N               the value run_code returns (decimal or 0x hex, as 32 bits)
//   exit-process N       ends the process itself with N at once
//   sleep MS
//   hold DIR             creates DIR\ready, then waits (60 s at most) until DIR\go exists
//   setenv NAME VALUE    sets NAME for what it launches; %VAR% in VALUE is expanded first
//   launch PROGRAM TAIL  runs PROGRAM ("self": this process's executable) with the command line
//                        "PROGRAM" TAIL and the inherited environment, waits, reports
//                        "launched <exit code>"
//   spawn PROGRAM TAIL   the same without waiting and without standard handles (it outlives
//                        whoever reads them), as a program starts itself in the background;
//                        reports "spawned"
//   list-temp            reports "temp-entry NAME" for each entry of %TEMP%
//   committed-private    reports "committed-private BYTES": the process's committed private
//                        memory, as Windows counts it (its MEM_PRIVATE regions in MEM_COMMIT)
//   --                   the arguments after it are data only
// The process list needs <windows.h> before it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "probe_report.h"

namespace {

std::wstring report_file;

void report(const std::string& key, const std::string& value) {
  if (report_file.empty()) {
    return;
  }
  FILE* file = _wfopen(report_file.c_str(), L"ab");
  if (file == nullptr) {
    return;
  }
  fprintf(file, "%s %s\n", key.c_str(), value.c_str());
  fclose(file);
}

std::wstring variable(const wchar_t* name, bool* present = nullptr) {
  static wchar_t value[32768];
  DWORD length = GetEnvironmentVariableW(name, value, 32768);
  if (present != nullptr) {
    *present = length > 0 && length < 32768;
  }
  return length > 0 && length < 32768 ? std::wstring(value, length) : std::wstring();
}

DWORD real_parent_id() {
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return 0;
  }
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

std::wstring module_path() {
  static wchar_t path[32768];
  DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  return std::wstring(path, length);
}

void write_report(int argc, wchar_t** argv, const wchar_t* own_path) {
  report("pid", std::to_string(GetCurrentProcessId()));
  report("parent-pid", std::to_string(real_parent_id()));
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  report("created", std::to_string(uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime));
  report("argc", std::to_string(argc));
  for (int i = 0; i < argc; ++i) {
    report("arg", std::to_string(i) + " " + report_escape(argv[i]));
  }
  report("library", report_escape(own_path));
  report("module", report_escape(module_path()));
  wchar_t cwd[32768];
  DWORD length = GetCurrentDirectoryW(32768, cwd);
  report("cwd", report_escape(std::wstring(cwd, length)));
  for (const wchar_t* name :
       {L"TALVEN_ONEFILE_PARENT", L"TALVEN_ONEFILE_START", L"TALVEN_ONEFILE_TIME_US",
        L"TALVEN_ONEFILE_RANDOM", L"TALVEN_ONEFILE_DIRECTORY", L"TALVEN_ORIGINAL_ARGV0", L"TMP",
        L"TEMP"}) {
    bool present = false;
    std::wstring value = variable(name, &present);
    std::string key = report_escape(name);
    report(present ? "env" : "unset", present ? key + "=" + report_escape(value) : key);
  }
  for (const char* name : {"TALVEN_ONEFILE_DIRECTORY", "TALVEN_ORIGINAL_ARGV0"}) {
    if (const char* value = getenv(name)) {
      wchar_t wide[32768];
      int length = MultiByteToWideChar(CP_ACP, 0, value, -1, wide, 32768);
      report("getenv", std::string(name) + "=" + report_escape(length > 0 ? wide : L"?"));
    }
    std::wstring wide_name(name, name + strlen(name));
    if (const wchar_t* value = _wgetenv(wide_name.c_str())) {
      report("_wgetenv", std::string(name) + "=" + report_escape(value));
    }
  }
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void hold(const std::wstring& directory) {
  HANDLE ready = CreateFileW((directory + L"\\ready").c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, 0, nullptr);
  CloseHandle(ready);
  for (int waited = 0; waited < 60000 && !exists(directory + L"\\go"); waited += 10) {
    Sleep(10);
  }
}

void launch(const std::wstring& program_word, const std::wstring& tail, bool wait = true) {
  std::wstring program = program_word == L"self" ? module_path() : program_word;
  std::wstring line = L"\"" + program + L"\" " + tail;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  if (!wait) {
    startup.dwFlags = STARTF_USESTDHANDLES;
  }
  PROCESS_INFORMATION process = {};
  // A start that wine loses before the program runs (ERROR_INTERNAL_ERROR) is made again, as the
  // launcher does for its child.
  for (int attempt = 1;; ++attempt) {
    std::wstring command_line = line;
    if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                       /* inherit handles */ wait, wait ? 0 : DETACHED_PROCESS,
                       /* inherit environment */ nullptr, nullptr, &startup, &process)) {
      break;
    }
    DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 3) {
      report("launch-failed", std::to_string(error));
      return;
    }
  }
  if (!wait) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    report("spawned", "");
    return;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  report("launched", std::to_string(code));
}

void list_temp() {
  std::wstring temp = variable(L"TEMP");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((temp + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  do {
    if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) {
      report("temp-entry", report_escape(found.cFileName));
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

void report_committed_private() {
  unsigned long long total = 0;
  MEMORY_BASIC_INFORMATION region;
  const char* address = nullptr;
  while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
      total += region.RegionSize;
    }
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= address) {
      break;
    }
    address = next;
  }
  report("committed-private", std::to_string(total));
}

UINT number(const wchar_t* text) { return static_cast<UINT>(wcstoul(text, nullptr, 0)); }

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  UINT result = 0;
  for (int i = 1; i < argc; ++i) {
    std::wstring command = argv[i];
    bool has_value = i + 1 < argc;
    if (command == L"--") {
      break;
    } else if (command == L"report" && has_value) {
      report_file = argv[++i];
      write_report(argc, argv, own_path);
    } else if (command == L"exit" && has_value) {
      result = number(argv[++i]);
    } else if (command == L"exit-process" && has_value) {
      ExitProcess(number(argv[++i]));
    } else if (command == L"sleep" && has_value) {
      Sleep(number(argv[++i]));
    } else if (command == L"hold" && has_value) {
      hold(argv[++i]);
    } else if (command == L"setenv" && i + 2 < argc) {
      wchar_t expanded[32768];
      DWORD length = ExpandEnvironmentStringsW(argv[i + 2], expanded, 32768);
      SetEnvironmentVariableW(argv[i + 1], length > 0 && length <= 32768 ? expanded : argv[i + 2]);
      i += 2;
    } else if (command == L"launch" && i + 2 < argc) {
      launch(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (command == L"spawn" && i + 2 < argc) {
      launch(argv[i + 1], argv[i + 2], /* wait */ false);
      i += 2;
    } else if (command == L"list-temp") {
      list_temp();
    } else if (command == L"committed-private") {
      report_committed_private();
    }
  }
  return static_cast<int>(result);
}
