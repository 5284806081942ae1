// Test access to the platform seam: replace one entry of `sys` for a scope, count its calls, and
// decide per call whether to pass it on to the real function or fail it.
//
//   SeamHook<&SystemCalls::CreateDirectoryW> hook(
//       [](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
//         return real(path, attributes);
//       });
//   ... EXPECT_EQ(hook.calls(), 1);
//
//   using Write = SeamHook<&SystemCalls::WriteFile>;
//   Write write(Write::fail_call(3, ERROR_DISK_FULL, FALSE));   // the third call fails
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/system.h"

// The table as the program started, before any hook: taken once by the test program's main. It
// keeps every entry's default beside the override in `sys`: a hook always passes calls on to it.
inline SystemCalls real_system_calls;

inline void remember_real_system_calls() { real_system_calls = sys; }

// What puts each hooked entry's own state back (its innermost hook forgotten).
inline std::vector<void (*)()>& seam_hook_resets() {
  static std::vector<void (*)()> resets;
  return resets;
}

// Puts every entry of the table back to the real function, whatever hooks a test left in place.
inline void reset_all_seam_hooks() {
  sys = real_system_calls;
  for (void (*reset)() : seam_hook_resets()) {
    reset();
  }
}

template <auto Entry>
class SeamHook;

// Hooks of one entry nest: the newest one decides each call while it lives, the one before it
// again once it is gone, and the real function once none is left. Every hook's `real` is the real
// function, never another hook.
template <typename R, typename... Args, R (*SystemCalls::*Entry)(Args...)>
class SeamHook<Entry> {
 public:
  using Function = R (*)(Args...);
  using Behaviour = std::function<R(Function real, Args...)>;

  // Without a behaviour, every call is passed on and counted.
  explicit SeamHook(Behaviour behaviour = nullptr)
      : behaviour_(behaviour ? std::move(behaviour) : Behaviour([](Function real, Args... args) {
          return real(args...);
        })) {
    static const bool registered = [] {
      seam_hook_resets().push_back([] { innermost_ = nullptr; });
      return true;
    }();
    (void)registered;
    outer_ = innermost_.exchange(this);
    sys.*Entry = &trampoline;
  }
  ~SeamHook() {
    // A reset in between has forgotten this hook already; the entry is then real again.
    SeamHook* expected = this;
    if (innermost_.compare_exchange_strong(expected, outer_) && outer_ == nullptr) {
      sys.*Entry = real_system_calls.*Entry;
    }
  }
  SeamHook(const SeamHook&) = delete;
  SeamHook& operator=(const SeamHook&) = delete;

  int calls() const { return calls_.load(); }
  // A behaviour that fails the `n`th call (counted from 1) with `error`, returning `failure`, and
  // passes every other call on.
  template <typename Failure>
  static Behaviour fail_call(int n, DWORD error, Failure failure) {
    return [n, error, failure, count = std::make_shared<std::atomic<int>>(0)](Function real,
                                                                              Args... args) -> R {
      if (++*count == n) {
        SetLastError(error);
        return static_cast<R>(failure);
      }
      return real(args...);
    };
  }

  // A behaviour that runs `action` just before the `n`th call (counted from 1) is passed on.
  static Behaviour before_call(int n, std::function<void()> action) {
    return [n, action, count = std::make_shared<std::atomic<int>>(0)](Function real,
                                                                      Args... args) -> R {
      if (++*count == n) {
        action();
      }
      return real(args...);
    };
  }

 private:
  // The extraction's writers call in from several threads, and a behaviour may wait while another
  // thread calls the same entry: the counts are atomic and nothing is held across a call. A
  // behaviour with state of its own guards it itself.
  static R trampoline(Args... args) {
    SeamHook* hook = innermost_.load();
    if (hook == nullptr) {
      return (real_system_calls.*Entry)(args...);
    }
    ++hook->calls_;
    return hook->behaviour_(real_system_calls.*Entry, args...);
  }

  Behaviour behaviour_;
  std::atomic<int> calls_ = 0;
  SeamHook* outer_ = nullptr;
  static inline std::atomic<SeamHook*> innermost_ = nullptr;
};
