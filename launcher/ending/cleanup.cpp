#include "ending/cleanup.h"

#include <atomic>
#include <cwchar>

#include "diagnostics/diagnostics.h"
#include "jobs/application_job.h"
#include "payload/extraction.h"
#include "platform/system.h"
#include "state/process_state.h"

namespace {

std::atomic<HANDLE> child_process_slot{nullptr};
std::atomic<HANDLE> directory_hold_slot{nullptr};
// Held while the extraction directory is removed, so that the main thread and a thread that ends
// the session never walk the tree at the same time.
SRWLOCK removal_lock = SRWLOCK_INIT;

}  // namespace

void publish_child_process(HANDLE child) {
  HANDLE duplicate = nullptr;
  HANDLE self = GetCurrentProcess();
  if (sys.DuplicateHandle(self, child, self, &duplicate, 0, /* inherit */ FALSE,
                          DUPLICATE_SAME_ACCESS)) {
    child_process_slot.store(duplicate);
  }
}

void withdraw_child_process() {
  HANDLE duplicate = child_process_slot.exchange(nullptr);
  if (duplicate != nullptr) {
    sys.CloseHandle(duplicate);
  }
}

void hold_extraction_directory(HANDLE directory) { directory_hold_slot.store(directory); }

void cleanup_after_failure() {
  stop_extraction_writers();
  cleanup_extraction();
}

void cleanup_extraction() {
  HANDLE child = child_process_slot.exchange(nullptr);
  if (child != nullptr) {
    if (sys.WaitForSingleObject(child, child_grace_ms) != WAIT_OBJECT_0) {
      sys.TerminateProcess(child, interrupted_exit_code);
    }
    sys.CloseHandle(child);
  }
  // What the application started and left running (a browser it opened, say) outlives it, as it
  // would unpacked, and keeps the folder it runs from.
  if (let_go_of_left_over_processes()) {
    extraction_started = false;
  }
  if (!extraction_started) {
    return;
  }
  // The hold goes to the thread that removes: taken before the lock, it would block the removal
  // of another thread that got the lock first, which would retry for seconds in vain.
  sys.AcquireSRWLockExclusive(&removal_lock);
  HANDLE hold = directory_hold_slot.exchange(nullptr);
  remove_directory_until_gone(extraction_directory, hold);
  ReleaseSRWLockExclusive(&removal_lock);
}

bool begin_child_launch() {
  RunState expected = RunState::unpacking;
  return run_state.compare_exchange_strong(expected, RunState::child_started);
}

void end_interrupted_run() {
  cleanup_extraction();
  interrupted_end();
}

void end_run_for_session_end() {
  RunState expected = RunState::unpacking;
  if (run_state.compare_exchange_strong(expected, RunState::interrupted) ||
      expected == RunState::interrupted) {
    wake_extraction();
    // The main thread is still writing: it stops at its next entry or write, removes the directory
    // and ends the process, which ends this wait too. Removing the directory from here would race
    // its writes.
    sys.Sleep(stop_wait_ms);
    return;
  }
  cleanup_extraction();
}

BOOL WINAPI console_event_handler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      RunState expected = RunState::unpacking;
      run_state.compare_exchange_strong(expected, RunState::interrupted);
      wake_extraction();
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      end_run_for_session_end();
      return FALSE;
    default:
      return FALSE;
  }
}
