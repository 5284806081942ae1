// Test access to the platform seam: replace one entry of `sys` for a scope, count its calls, and
// decide per call whether to pass it on to the real function or fail it.
//
//   SeamHook<&SystemCalls::CreateDirectoryW> hook(
//       [](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
//         return real(path, attributes);
//       });
//   ... EXPECT_EQ(hook.calls(), 1);
#pragma once

#include <functional>
#include <mutex>

#include "platform/system.h"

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

  int calls() const { return calls_; }

 private:
  static R trampoline(Args... args) {
    ++calls_;
    return behaviour_(saved_, args...);
  }

  static inline Function saved_ = nullptr;
  static inline Behaviour behaviour_;
  static inline int calls_ = 0;
};
