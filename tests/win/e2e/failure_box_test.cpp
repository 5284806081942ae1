// The box a GUI launcher shows when its failure would otherwise reach no one, as a user meets it:
// a real window, found by its title, closed as a user closes it. It needs a display, so it runs
// only where ends.failure_box gives it a virtual one (TALVEN_TEST_DISPLAY set).
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>

#include "launcher_run.h"
#include "platform/windows_api.h"

namespace {

// A damaged payload: the launcher fails while unpacking, after it made its directory.
const wchar_t launcher_name[] = L"cut_frame.exe";
const wchar_t title[] = L"cut_frame";
const wchar_t message[] = L"Error, couldn't decode attached data.";

struct Box {
  HWND window = nullptr;
  std::wstring text;
};

BOOL CALLBACK read_text(HWND child, LPARAM found) {
  wchar_t text[1024];
  if (GetWindowTextW(child, text, 1024) > 0 && wcsstr(text, L"Error") != nullptr) {
    reinterpret_cast<Box*>(found)->text = text;
  }
  return TRUE;
}

BOOL CALLBACK find_box(HWND window, LPARAM found) {
  wchar_t text[256];
  if (!IsWindowVisible(window) || GetWindowTextW(window, text, 256) == 0 ||
      wcscmp(text, title) != 0) {
    return TRUE;
  }
  reinterpret_cast<Box*>(found)->window = window;
  EnumChildWindows(window, read_text, found);
  return FALSE;
}

Box find_box() {
  Box box;
  EnumWindows(find_box, reinterpret_cast<LPARAM>(&box));
  return box;
}

bool display_given() { return GetEnvironmentVariableW(L"TALVEN_TEST_DISPLAY", nullptr, 0) > 0; }

}  // namespace

TEST(FailureBox, AppearsForAGuiLauncherWithNowhereToWriteAndKeepsItsExitCode) {
  if (!display_given()) {
    GTEST_SKIP() << "needs a display: ends.failure_box runs it";
  }
  ScratchDirectory scratch;
  std::wstring program = e2e_fixture(launcher_name);
  std::wstring line = L"\"" + program + L"\"";
  // Neither a console nor a redirection: no standard handles at all.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // The scratch TMP and TEMP for the launcher only: this process's own come back at once.
  wchar_t tmp[32768];
  wchar_t temp[32768];
  GetEnvironmentVariableW(L"TMP", tmp, 32768);
  GetEnvironmentVariableW(L"TEMP", temp, 32768);
  SetEnvironmentVariableW(L"TMP", scratch.temp().c_str());
  SetEnvironmentVariableW(L"TEMP", scratch.temp().c_str());
  PROCESS_INFORMATION process = {};
  BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr,
                                /* inherit handles */ FALSE, 0, nullptr, scratch.path().c_str(),
                                &startup, &process);
  SetEnvironmentVariableW(L"TMP", tmp);
  SetEnvironmentVariableW(L"TEMP", temp);
  ASSERT_TRUE(started);
  Box box;
  for (int waited = 0; waited < 60000 && box.window == nullptr; waited += 50) {
    Sleep(50);
    box = find_box();
  }
  ASSERT_NE(box.window, nullptr) << "no box appeared";
  EXPECT_EQ(box.text, message);
  // The box holds the launcher until the user closes it; the directory is already gone.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  expect_nothing_left(scratch);
  PostMessageW(box.window, WM_COMMAND, IDOK, 0);
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  EXPECT_EQ(exit_code, 2u);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

TEST(FailureBox, NeverAppearsForARedirectedRun) {
  if (!display_given()) {
    GTEST_SKIP() << "needs a display: ends.failure_box runs it";
  }
  ScratchDirectory scratch;
  // A box would hold the run until closed: whatever appears is recorded and closed.
  std::atomic<bool> running{true};
  std::atomic<bool> seen{false};
  std::thread watch([&] {
    while (running) {
      if (Box box = find_box(); box.window != nullptr) {
        seen = true;
        PostMessageW(box.window, WM_COMMAND, IDOK, 0);
      }
      Sleep(20);
    }
  });
  ProcessResult result = run_launcher(scratch, launcher(e2e_fixture(launcher_name), {}));
  running = false;
  watch.join();
  EXPECT_FALSE(seen);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "Error, couldn't decode attached data.\r\n");
  expect_nothing_left(scratch);
}
