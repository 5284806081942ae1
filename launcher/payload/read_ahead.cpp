#include "payload/read_ahead.h"

#include <atomic>

#include "platform/system.h"

namespace {

constexpr uint64_t page_size = 4096;

// Set before the thread starts; only `stop` changes while it runs.
const volatile uint8_t* ahead_data = nullptr;
uint64_t ahead_size = 0;
std::atomic<bool> stop{false};
HANDLE thread = nullptr;

DWORD WINAPI touch_pages(LPVOID) {
  uint8_t sink = 0;
  for (uint64_t at = 0; at < ahead_size; at += page_size) {
    if (stop.load(std::memory_order_relaxed)) {
      break;
    }
    sink ^= ahead_data[at];
  }
  // Steps from an unaligned start can pass over the last page.
  if (ahead_size > 0 && !stop.load(std::memory_order_relaxed)) {
    sink ^= ahead_data[ahead_size - 1];
  }
  return sink;
}

}  // namespace

void start_read_ahead(const uint8_t* data, uint64_t size) {
  ahead_data = data;
  ahead_size = size;
  stop.store(false);
  // It needs no more stack than a writer.
  thread = sys.CreateThread(nullptr, 65536, touch_pages, nullptr,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

void stop_read_ahead() {
  if (thread == nullptr) {
    return;
  }
  stop.store(true);
  sys.WaitForSingleObject(thread, INFINITE);
  sys.CloseHandle(thread);
  thread = nullptr;
}
