// A console program's launcher started without a console (DETACHED_PROCESS, as Tcl's exec, a
// service or a scheduled task start console programs) gives the program no console either, as the
// plain program started that way has none: a new console would be a window of its own on the
// user's desktop, and its host a process that outlives the program.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher_run.h"
#include "platform/windows_api.h"
#include "program_fixtures.h"
#include "scenario.h"

namespace {

// The process id that tool.c's "report FILE" wrote (UTF-16 lines "key=value"), or 0.
unsigned long reported_pid(const std::wstring& path) {
  std::string bytes;
  if (!read_file(path, bytes)) {
    return 0;
  }
  std::wstring text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<wchar_t>(static_cast<uint8_t>(bytes[i]) |
                                        static_cast<uint8_t>(bytes[i + 1]) << 8));
  }
  size_t at = text.find(L"\npid=");
  return at == std::wstring::npos ? 0 : wcstoul(text.c_str() + at + 5, nullptr, 10);
}

// This process's environment with TMP and TEMP set to `temp`, as a block for CreateProcessW.
std::vector<wchar_t> environment_with_temp(const std::wstring& temp) {
  std::vector<wchar_t> block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
    if (_wcsnicmp(entry, L"TMP=", 4) != 0 && _wcsnicmp(entry, L"TEMP=", 5) != 0) {
      block.insert(block.end(), entry, entry + wcslen(entry) + 1);
    }
  }
  FreeEnvironmentStringsW(strings);
  for (const wchar_t* name : {L"TMP=", L"TEMP="}) {
    std::wstring entry = name + temp;
    block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  }
  block.push_back(L'\0');
  return block;
}

// Starts `path` with `arguments` as DETACHED_PROCESS in `scratch` (its current directory, TMP
// and TEMP), without standard handles.
PROCESS_INFORMATION start_detached(const ScratchDirectory& scratch, const std::wstring& path,
                                   std::vector<std::wstring> arguments) {
  arguments.insert(arguments.begin(), path);
  std::wstring line = quote_arguments(arguments);
  std::vector<wchar_t> environment = environment_with_temp(scratch.temp());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, /* inherit handles */ FALSE,
                      DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, environment.data(),
                      scratch.path().c_str(), &startup, &started)) {
    ADD_FAILURE() << "cannot start " << narrow(path) << ": " << GetLastError();
    return {};
  }
  CloseHandle(started.hThread);
  return started;
}

}  // namespace

// Whether process `arguments[0]` has a console: 1 if this process, without one of its own, can
// attach to it, else 0.
TALVEN_SCENARIO(has_console) {
  FreeConsole();
  return AttachConsole(wcstoul(arguments.at(0).c_str(), nullptr, 10)) ? 1 : 0;
}

namespace {

TEST(DetachedStart, AConsoleProgramGetsNoConsoleOfItsOwnPackedOrPlain) {
  for (const wchar_t* name : {L"tool_console-app\\tool.exe", L"console.exe"}) {
    SCOPED_TRACE(testing::Message() << name);
    ScratchDirectory scratch;
    std::wstring path = program(name);
    std::wstring report = scratch.path() + L"\\report.txt";
    // "ctrl-c" holds the program (60 s at most) while its console is looked at.
    PROCESS_INFORMATION started = start_detached(scratch, path, {L"report", report, L"ctrl-c"});
    ASSERT_NE(started.hProcess, nullptr);
    unsigned long pid = 0;
    for (int waited = 0; (pid = reported_pid(report)) == 0 && waited < 30000; waited += 50) {
      Sleep(50);
    }
    EXPECT_NE(pid, 0u) << "the program never reported";
    if (pid != 0) {
      EXPECT_EQ(run_scenario("has_console", {std::to_wstring(pid)}).exit_code, 0u)
          << "the program has a console of its own";
    }
    // A launcher ended from outside takes its program along (its job); the next start's sweep
    // takes the folder.
    TerminateProcess(started.hProcess, 1);
    WaitForSingleObject(started.hProcess, 10000);
    CloseHandle(started.hProcess);
    if (pid != 0) {
      EXPECT_TRUE(wait_for_process_end(pid, 10000));
    }
    EXPECT_EQ(run_launcher(scratch, launcher(program(L"console.exe"), {L"exit", L"0"})).exit_code,
              0u);
    expect_nothing_left(scratch);
  }
}

// The launcher's console-less start must not leave the folder behind either: what the new console's
// host would keep running for a moment after the program is not the program's.
TEST(DetachedStart, AProgramThatEndsAtOnceLeavesNothing) {
  ScratchDirectory scratch;
  PROCESS_INFORMATION started = start_detached(scratch, program(L"console.exe"), {L"exit", L"7"});
  ASSERT_NE(started.hProcess, nullptr);
  ASSERT_EQ(WaitForSingleObject(started.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(started.hProcess, &code);
  CloseHandle(started.hProcess);
  EXPECT_EQ(code, 7u);
  expect_nothing_left(scratch);
}

}  // namespace
