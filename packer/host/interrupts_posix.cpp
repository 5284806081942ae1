#include <signal.h>

#include <atomic>

#include "host/interrupts.h"

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Lock-free, so the handler may touch it; the handler may run on any thread of the process.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

void note_signal(int signal) {
  int none = 0;
  received.compare_exchange_strong(none, signal);
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : stop_signals) {
    sigaddset(&set, signal);
  }
  return set;
}

}  // namespace

void catch_interrupts() {
  struct sigaction action = {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : stop_signals) {
    struct sigaction old = {};
    sigaction(signal, nullptr, &old);
    // A signal ignored on entry (nohup, a background job of a shell without job control) stays
    // ignored, as the shell meant.
    if (old.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
}

int interrupt_signal() { return received; }

void check_interrupted() {
  if (received != 0) {
    throw Interrupted();
  }
}

void end_by_interrupt_signal() {
  int signal = received;
  if (signal == 0) {
    return;
  }
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

InterruptsHeld::InterruptsHeld() {
  static_assert(sizeof(sigset_t) <= sizeof previous_);
  sigset_t set = stop_set();
  sigprocmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(previous_));
}

InterruptsHeld::~InterruptsHeld() {
  sigprocmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(previous_), nullptr);
}
