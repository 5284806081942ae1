// Ctrl-C, SIGTERM and SIGHUP (on Windows: Ctrl-C, Ctrl-Break, a closed console, the session's end)
// stop a pack at the next safe point instead of killing it where it stands, so that what it has
// written (staged outputs, scratch folders) is removed on the way out.
#pragma once

#include <stdexcept>

// Thrown at a safe point once a stop signal has arrived.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Installs the handlers: each only notes its signal; the work checks for it.
void catch_interrupts();

// What asked the pack to stop (the signal; on Windows the console event plus one), or 0.
int interrupt_signal();

// Throws Interrupted when a stop signal has arrived.
void check_interrupted();

// Ends the process by the signal that stopped it, with its default action, so that the caller (a
// shell running a script, make) sees the pack killed by that signal; on Windows with
// STATUS_CONTROL_C_EXIT, as an interrupted console program. Returns only without one.
void end_by_interrupt_signal();

// Holds the stop signals back for its lifetime (they are delivered when it ends), for steps that
// must finish once started.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  alignas(8) unsigned char previous_[128];  // the host's saved signal mask
};
