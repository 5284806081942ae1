// A handle that closes itself: for functions with more than one way out, so that an early return
// cannot leave a handle open. A failure that ends the process does not unwind: close before it
// (`reset`) where the handle would keep something from being removed.
#pragma once

#include <utility>

#include "platform/system.h"

class OwnedHandle {
 public:
  OwnedHandle() = default;
  // Takes either of the system's two "no handle" values for none.
  explicit OwnedHandle(HANDLE handle) : handle_(usable(handle) ? handle : nullptr) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Gives the handle up without closing it.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) {
      sys.CloseHandle(handle_);
    }
    handle_ = usable(handle) ? handle : nullptr;
  }

 private:
  static bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

  HANDLE handle_ = nullptr;
};
