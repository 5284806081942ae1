#include <atomic>
#include <cstdio>

#include "host/interrupts.h"
#include "host/windows_api.h"

namespace {

// The console event that arrived first, plus one; the handler runs on a thread of its own.
std::atomic<int> received{0};
// Set once the pack has removed what it wrote, so that a handler the system would end the process
// after (a closed console, the session's end) returns only then.
HANDLE cleaned_up = nullptr;

BOOL WINAPI note_event(DWORD event) {
  int none = 0;
  received.compare_exchange_strong(none, static_cast<int>(event) + 1);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system allows a handler about 5 s for these before it ends the process.
    WaitForSingleObject(cleaned_up, 4500);
  }
  return TRUE;
}

}  // namespace

void catch_interrupts() {
  cleaned_up = CreateEventW(nullptr, /* manual reset */ TRUE, /* signalled */ FALSE, nullptr);
  SetConsoleCtrlHandler(note_event, TRUE);
}

int interrupt_signal() { return received; }

void check_interrupted() {
  if (received != 0) {
    throw Interrupted();
  }
}

void end_by_interrupt_signal() {
  if (received == 0) {
    return;
  }
  fflush(nullptr);
  if (cleaned_up != nullptr) {
    SetEvent(cleaned_up);
  }
  ExitProcess(0xC000013A);  // STATUS_CONTROL_C_EXIT
}

// The handler only notes the event; nothing ends the pack before it looks, so there is nothing to
// hold back.
InterruptsHeld::InterruptsHeld() : previous_{} {}

InterruptsHeld::~InterruptsHeld() = default;
