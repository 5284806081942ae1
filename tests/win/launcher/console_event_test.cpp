// Console events and the session's end in the parent role, run on a thread of their own as the
// system runs them. While the child runs: Ctrl-C and Ctrl-Break are the child's, and the parent
// stays to wait for it; a close, logoff or shutdown gives the child its grace, terminates it with
// STATUS_CONTROL_C_EXIT and removes the directory, closing the published handle exactly once.
// Before the child runs: the main thread is asked to stop, and does so at its next entry or write,
// removes what it wrote and ends with STATUS_CONTROL_C_EXIT (the real start-up, in scenarios).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "ending/cleanup.h"
#include "ending/session_end.h"
#include "extraction_state.h"
#include "files.h"
#include "main/bootstrap.h"
#include "payload/reader.h"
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
  RunStateGuard run_{RunState::child_started};
  HANDLE child_ = nullptr;
};

}  // namespace

TEST_F(ConsoleEvent, InterruptWhileTheChildRunsIsLeftToTheChildAndTheParentStays) {
  start_child(60000, 42);
  ChildCallRecorder recorder;
  publish_child_process(child_);
  ASSERT_NE(recorder.duplicate, nullptr);

  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE("event " + std::to_string(event));
    // TRUE: the default handling, which would end the parent, does not run.
    EXPECT_EQ(run_handler_on_thread(event), TRUE);
  }
  EXPECT_EQ(recorder.wait.calls() + recorder.terminate.calls() + recorder.close.calls(), 0);
  EXPECT_EQ(WaitForSingleObject(child_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(read_file(directory_ + L"\\sub\\app.dll"), "payload");
  EXPECT_EQ(run_state.load(), RunState::child_started);
}

TEST_F(ConsoleEvent, SessionEndKeepsTheExitCodeOfAChildThatEndsWithinTheGrace) {
  start_child(500, 42);
  ChildCallRecorder recorder;
  publish_child_process(child_);
  ASSERT_NE(recorder.duplicate, nullptr);

  EXPECT_EQ(run_handler_on_thread(CTRL_CLOSE_EVENT), FALSE);

  EXPECT_EQ(WaitForSingleObject(child_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(child_exit_code(), 42u);
  EXPECT_EQ(recorder.terminate.calls(), 0);
  EXPECT_EQ(recorder.duplicate_closes, 1);
  EXPECT_FALSE(path_exists(directory_));

  int closes = recorder.close.calls();
  withdraw_child_process();
  EXPECT_EQ(recorder.close.calls(), closes);
}

TEST_F(ConsoleEvent, SessionEndTerminatesAChildThatOutlivesTheGraceAsInterrupted) {
  start_child(60000, 42);
  ChildCallRecorder recorder;
  publish_child_process(child_);
  ASSERT_NE(recorder.duplicate, nullptr);

  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(run_handler_on_thread(CTRL_SHUTDOWN_EVENT), FALSE);
  ULONGLONG waited = GetTickCount64() - start;

  // The grace was given in full (with room for a coarse clock), then the child was ended by the
  // handler with a code that never reads as success.
  EXPECT_GE(waited, child_grace_ms - 100);
  EXPECT_EQ(WaitForSingleObject(child_, 0), WAIT_OBJECT_0);
  EXPECT_EQ(child_exit_code(), interrupted_exit_code);
  EXPECT_EQ(recorder.terminate.calls(), 1);
  EXPECT_EQ(recorder.duplicate_closes, 1);
  EXPECT_FALSE(path_exists(directory_));
}

TEST_F(ConsoleEvent, CloseLogoffShutdownAndTheEndSessionMessageRemoveTheDirectory) {
  const std::pair<const char*, std::function<void()>> ends[] = {
      {"close", [] { EXPECT_EQ(console_event_handler(CTRL_CLOSE_EVENT), FALSE); }},
      {"logoff", [] { EXPECT_EQ(console_event_handler(CTRL_LOGOFF_EVENT), FALSE); }},
      {"shutdown", [] { EXPECT_EQ(console_event_handler(CTRL_SHUTDOWN_EVENT), FALSE); }},
      {"WM_ENDSESSION",
       [] { EXPECT_EQ(session_window_procedure(nullptr, WM_ENDSESSION, TRUE, 0), 0); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    create_directories(directory_ + L"\\sub");
    write_file(directory_ + L"\\sub\\app.dll", "payload");
    std::thread session(end);
    session.join();
    EXPECT_FALSE(path_exists(directory_));
  }
}

TEST_F(ConsoleEvent, SessionThatGoesOnAndOtherEventsLeaveChildAndDirectoryAlone) {
  start_child(60000, 42);
  ChildCallRecorder recorder;
  publish_child_process(child_);
  ASSERT_NE(recorder.duplicate, nullptr);

  for (DWORD event : {3u, 4u, 7u}) {
    SCOPED_TRACE("event " + std::to_string(event));
    EXPECT_EQ(run_handler_on_thread(event), FALSE);
  }
  // Asked first, the launcher never stands in the way; told that the session goes on after all
  // (another program refused), it does nothing.
  EXPECT_EQ(session_window_procedure(nullptr, WM_QUERYENDSESSION, 0, 0), TRUE);
  EXPECT_EQ(session_window_procedure(nullptr, WM_ENDSESSION, FALSE, 0), 0);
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

// Before the child runs, no event touches the directory from its own thread: Ctrl-C asks the main
// thread to stop and lets the parent live on; the session's end asks the same and waits for the
// main thread to end the process.
TEST_F(ConsoleEvent, BeforeTheChildRunsEveryEventAsksTheMainThreadToStop) {
  for (DWORD event :
       {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE("event " + std::to_string(event));
    RunStateGuard unpacking(RunState::unpacking);
    std::vector<DWORD> pauses;
    SeamHook<&SystemCalls::Sleep> sleep([&](auto, DWORD ms) { pauses.push_back(ms); });
    SeamHook<&SystemCalls::RemoveDirectoryW> remove;
    SeamHook<&SystemCalls::DeleteFileW> erase;

    BOOL handled = run_handler_on_thread(event);

    EXPECT_EQ(run_state.load(), RunState::interrupted);
    EXPECT_EQ(remove.calls() + erase.calls(), 0);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
      EXPECT_EQ(handled, TRUE);
      EXPECT_TRUE(pauses.empty());
    } else {
      EXPECT_EQ(handled, FALSE);
      EXPECT_EQ(pauses, std::vector<DWORD>{stop_wait_ms});
    }
    // The main thread, once it has stopped, cannot start the child any more.
    EXPECT_FALSE(begin_child_launch());
  }
  EXPECT_EQ(read_file(directory_ + L"\\sub\\app.dll"), "payload");
}

// The real start-up of a parent over a payload of many files, with an event raised at the chosen
// write (or, with 0, once every entry is written, as the child is about to be started). Arguments:
// the event (a number, or "endsession"), the write.
TALVEN_SCENARIO(event_while_unpacking) {
  static std::string block = read_file(fixture_path(L"extraction\\tree.qzx"));
  // Padded past 2 MiB (the reader never reads after the frame), so that the extraction starts
  // writers; two of them, on what looks like two processors.
  block.resize(std::max<size_t>(block.size(), (2u << 20) + 3), '\0');
  payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
  SetEnvironmentVariableW(L"TALVEN_ONEFILE_PARENT", nullptr);
  const std::wstring event = arguments.at(0);
  const int at_write = std::stoi(arguments.at(1));
  // The writes run on both writer threads, which the event must stop with the decoder.
  SeamHook<&SystemCalls::GetProcessAffinityMask> two_processors(
      [](auto, HANDLE, PDWORD_PTR process_mask, PDWORD_PTR system_mask) -> BOOL {
        *process_mask = 3;
        *system_mask = 3;
        return TRUE;
      });

  // Raised as the system would, on a thread of its own; Ctrl-C's handler returns at once, the
  // session's end waits for this process to end. The write goes on once the request is made.
  auto raise = [event] {
    std::thread([event] {
      if (event == L"endsession") {
        session_window_procedure(nullptr, WM_ENDSESSION, TRUE, 0);
      } else {
        console_event_handler(std::stoul(event));
      }
    }).detach();
    while (!run_interrupted()) {
      Sleep(1);
    }
  };
  using Write = SeamHook<&SystemCalls::WriteFile>;
  Write write(Write::before_call(at_write, raise));
  SeamHook<&SystemCalls::GetCommandLineW> launch([&](auto real) {
    if (at_write == 0) {
      raise();
    }
    return real();
  });
  SeamHook<&SystemCalls::CreateProcessW> child([](auto, auto...) -> BOOL {
    puts("child started");
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  });
  bootstrap_main();
  puts("bootstrap_main returned");
  return 0;
}

TEST(EventWhileUnpacking, EndsTheRunAsInterruptedWithNothingLeftAndNoMessage) {
  const struct {
    const wchar_t* event;
    int at_write;
  } cases[] = {
      {L"0", 1},           // Ctrl-C at the first file's only write
      {L"1", 9},           // Ctrl-Break inside a file of several writes
      {L"2", 14},          // the console closed
      {L"6", 16},          // shutdown
      {L"endsession", 5},  // the session's end, told through the window
      {L"0", 0},           // Ctrl-C after the last write, before the child is started
      {L"endsession", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.event) + " at write " + std::to_string(c.at_write));
    ScratchDirectory scratch;
    ProcessOptions options;
    options.current_directory = scratch.path();
    options.environment = {{L"TMP", scratch.temp()}, {L"TEMP", scratch.temp()}};
    ProcessResult result =
        run_scenario("event_while_unpacking", {c.event, std::to_wstring(c.at_write)}, options);
    EXPECT_EQ(result.exit_code, interrupted_exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(scratch.temp_entries().empty()) << "a directory was left behind";
  }
}
