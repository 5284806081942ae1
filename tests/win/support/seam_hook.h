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

#include "platform/system.h"

// The table as the program started, before any hook: taken once by the test program's main.
inline SystemCalls real_system_calls;

inline void remember_real_system_calls() { real_system_calls = sys; }

// Puts every entry of the table back to the real function, whatever hooks a test left in place.
inline void reset_all_seam_hooks() { sys = real_system_calls; }

template <auto Entry>
class SeamHook;

template <typename R, typename... Args, R (*SystemCalls::*Entry)(Args...)>
class SeamHook<Entry> {
 public:
  using Function = R (*)(Args...);
  using Behaviour = std::function<R(Function real, Args...)>;

  // Without a behaviour, every call is passed on and counted.
  explicit SeamHook(Behaviour behaviour = nullptr) {
    saved_ = sys.*Entry;
    behaviour_ = behaviour ? std::move(behaviour)
                           : Behaviour([](Function real, Args... args) { return real(args...); });
    calls_ = 0;
    sys.*Entry = &trampoline;
  }
  ~SeamHook() {
    sys.*Entry = saved_;
    behaviour_ = nullptr;
  }
  SeamHook(const SeamHook&) = delete;
  SeamHook& operator=(const SeamHook&) = delete;

  int calls() const { return calls_.load(); }

  // A behaviour that fails the `n`th call (counted from 1) with `error`, returning `failure`, and
  // passes every other call on.
  template <typename Failure>
  static Behaviour fail_call(int n, DWORD error, Failure failure) {
    return [n, error, failure, count = std::make_shared<std::atomic<int>>(0)](
               Function real, Args... args) -> R {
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
    ++calls_;
    return behaviour_(saved_, args...);
  }

  static inline Function saved_ = nullptr;
  static inline Behaviour behaviour_;
  static inline std::atomic<int> calls_ = 0;
};
