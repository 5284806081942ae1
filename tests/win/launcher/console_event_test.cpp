// The console control handler with a real child process published in the slot, run on a thread of
// its own as the system runs it: the child's grace period, its termination, which events act, and
// that the published handle is closed exactly once.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "extraction_state.h"
#include "files.h"
#include "main/cleanup.h"
#include "platform/windows_api.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"

TALVEN_SCENARIO(sleep_then_exit) {
  Sleep(std::stoul(arguments.at(0)));
  return std::stoi(arguments.at(1));
}

namespace {

BOOL run_handler_on_thread(DWORD event) {
  BOOL result = TRUE;
  std::thread console([&] { result = console_event_handler(event); });
  console.join();
  return result;
}

// Watches the seam calls that touch the child: the duplicate that goes into the slot and what
// happens to it.
struct ChildCallRecorder {
  static inline HANDLE duplicate = nullptr;

  SeamHook<&SystemCalls::DuplicateHandle> duplicate_hook{
      [](auto real, HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
         DWORD access, BOOL inherit, DWORD options) {
        BOOL done = real(source_process, source, target_process, target, access, inherit, options);
        duplicate = done ? *target : nullptr;
        return done;
      }};
  SeamHook<&SystemCalls::CloseHandle> close{[this](auto real, HANDLE handle) {
    if (handle == duplicate) {
      ++duplicate_closes;
    }
    return real(handle);
  }};
  SeamHook<&SystemCalls::WaitForSingleObject> wait;
  SeamHook<&SystemCalls::TerminateProcess> terminate;
  int duplicate_closes = 0;
};

class ConsoleEvent : public testing::Test {
 protected:
  void SetUp() override {
    create_directories(directory_ + L"\\sub");
    write_file(directory_ + L"\\sub\\app.dll", "payload");
  }
  void TearDown() override {
    withdraw_child_process();
    if (child_ != nullptr) {
      TerminateProcess(child_, 0xDEAD);
      WaitForSingleObject(child_, INFINITE);
      CloseHandle(child_);
    }
  }

  // Starts this program sleeping `ms` and then ending with `exit_code`; this test keeps the
  // original handle, the launcher's slot gets the duplicate.
  void start_child(DWORD ms, int exit_code) {
    std::wstring line = quote_arguments({self_path(), L"--scenario=sleep_then_exit",
                                         std::to_wstring(ms), std::to_wstring(exit_code)});
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(self_path().c_str(), line.data(), nullptr, nullptr,
                               /* inherit */ FALSE, 0, nullptr, scratch_.path().c_str(), &startup,
                               &process));
    CloseHandle(process.hThread);
    child_ = process.hProcess;
  }

  DWORD child_exit_code() {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(child_, &code));
    return code;
  }

  ScratchDirectory scratch_;
  std::wstring directory_ = scratch_.path() + L"\\onefile_test";
  ExtractionStateGuard state_{directory_};
  HANDLE child_ = nullptr;
};

}  // namespace

TEST_F(ConsoleEvent, ChildThatEndsWithinTheGraceKeepsItsExitCode) {
  start_child(1000, 42);
  ChildCallRecorder recorder;
  publish_child_process(child_);
  ASSERT_NE(recorder.duplicate, nullptr);

  EXPECT_EQ(run_handler_on_thread(CTRL_C_EVENT), FALSE);

  EXPECT_EQ(WaitForSingleObject(child_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(child_exit_code(), 42u);
  EXPECT_EQ(recorder.terminate.calls(), 0);
  EXPECT_EQ(recorder.duplicate_closes, 1);
  EXPECT_FALSE(path_exists(directory_));

  int closes = recorder.close.calls();
  withdraw_child_process();
  EXPECT_EQ(recorder.close.calls(), closes);
}

TEST_F(ConsoleEvent, ChildThatDoesNotEndIsTerminatedWithExitCode0AfterTheGrace) {
  start_child(60000, 42);
  ChildCallRecorder recorder;
  publish_child_process(child_);
  ASSERT_NE(recorder.duplicate, nullptr);

  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(run_handler_on_thread(CTRL_BREAK_EVENT), FALSE);
  ULONGLONG waited = GetTickCount64() - start;

  // The grace period was given in full (with room for a coarse clock), and the child was ended
  // by the handler, not by its own exit.
  EXPECT_GE(waited, 4900u);
  EXPECT_EQ(WaitForSingleObject(child_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(child_exit_code(), 0u);
  EXPECT_EQ(recorder.terminate.calls(), 1);
  EXPECT_EQ(recorder.duplicate_closes, 1);
  EXPECT_FALSE(path_exists(directory_));

  int closes = recorder.close.calls();
  withdraw_child_process();
  EXPECT_EQ(recorder.close.calls(), closes);
}

TEST_F(ConsoleEvent, InterruptCloseLogoffAndShutdownRemoveTheDirectory) {
  for (DWORD event :
       {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE("event " + std::to_string(event));
    create_directories(directory_ + L"\\sub");
    write_file(directory_ + L"\\sub\\app.dll", "payload");
    EXPECT_EQ(run_handler_on_thread(event), FALSE);
    EXPECT_FALSE(path_exists(directory_));
  }
}

TEST_F(ConsoleEvent, OtherEventsLeaveChildAndDirectoryAlone) {
  start_child(60000, 42);
  ChildCallRecorder recorder;
  publish_child_process(child_);
  ASSERT_NE(recorder.duplicate, nullptr);

  for (DWORD event : {3u, 4u, 7u}) {
    SCOPED_TRACE("event " + std::to_string(event));
    EXPECT_EQ(run_handler_on_thread(event), FALSE);
  }
  EXPECT_EQ(recorder.wait.calls(), 0);
  EXPECT_EQ(recorder.terminate.calls(), 0);
  EXPECT_EQ(recorder.close.calls(), 0);
  EXPECT_EQ(WaitForSingleObject(child_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(read_file(directory_ + L"\\sub\\app.dll"), "payload");

  // The duplicate is still in the slot; taking it back closes it, once.
  withdraw_child_process();
  withdraw_child_process();
  EXPECT_EQ(recorder.duplicate_closes, 1);
}
