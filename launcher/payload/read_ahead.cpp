#include "payload/read_ahead.h"

#include <atomic>

#include "payload/reader.h"
#include "payload/write_pool.h"
#include "platform/system.h"

namespace {

constexpr uint64_t page_size = 4096;
// How far ahead of the decoder's output the window is touched: far enough that the thread, woken
// after every quarter of it, stays ahead of the decoder. A window fitted to the content
// can be up to twice its size, so up to this much past the content's end is touched for nothing:
// pages faulted in on the other processor and given back with the window; the commit is the same.
constexpr uint64_t window_lead = uint64_t{32} << 20;
// Pages of each kind touched before the thread looks at the decoder's progress again.
constexpr int pages_per_turn = 64;

// Set before the thread starts; only `stop` changes while it runs.
const volatile uint8_t* ahead_data = nullptr;
uint64_t ahead_size = 0;
std::atomic<bool> stop{false};
HANDLE thread = nullptr;

// Faults a page in as a write does (a read of fresh memory would map a shared zero page, and the
// decoder's write would fault again). A locked OR of zero: atomic, so it never undoes a byte the
// decoder writes there at the same moment.
void touch_for_writing(uint8_t* byte) {
  asm volatile("lock orb $0, %0" : "+m"(*byte) : : "memory");
}

// Touches the next input pages; true when the last one is done. Steps from an unaligned start can
// pass over the last page, hence its last byte.
bool read_input_ahead(uint64_t& at, uint8_t& sink) {
  for (int i = 0; i < pages_per_turn && at < ahead_size; ++i, at += page_size) {
    sink ^= ahead_data[at];
  }
  if (at < ahead_size) {
    return false;
  }
  if (ahead_size > 0) {
    sink ^= ahead_data[ahead_size - 1];
  }
  return true;
}

// Touches the window's next pages up to `window_lead` past the decoder's output, skipping those
// the decoder has passed; true when it touched any. The output count is taken as an offset into
// the allocation, which starts with the decoder's input buffer: the step back to it lands on pages
// the decoder has written or is writing, which the touch leaves as they are.
bool touch_window_ahead(const DecoderWindow& window, uint64_t& at) {
  uint64_t produced = payload_produced();
  if (at < produced) {
    at = (produced + page_size - 1) / page_size * page_size;
  }
  uint64_t limit = produced + window_lead < window.size ? produced + window_lead : window.size;
  bool touched = false;
  for (int i = 0; i < pages_per_turn && at < limit; ++i, at += page_size) {
    touch_for_writing(window.data + at);
    touched = true;
  }
  if (at >= window.size && touched) {
    touch_for_writing(window.data + window.size - 1);
  }
  return touched;
}

DWORD WINAPI read_ahead(LPVOID) {
  uint8_t sink = 0;
  uint64_t input_at = 0, window_at = 0;
  const uint8_t* window_seen = nullptr;
  bool input_done = false;
  while (!stop.load()) {
    bool worked = !input_done;
    if (!input_done) {
      input_done = read_input_ahead(input_at, sink);
    }
    // Read before the window: the decoder allocates its window before it produces anything.
    uint64_t produced = payload_produced();
    DecoderWindow window = payload_hold_window();
    if (window.data != window_seen) {
      window_seen = window.data;
      window_at = 0;
    }
    if (window.data != nullptr && touch_window_ahead(window, window_at)) {
      worked = true;
    }
    payload_release_window();
    if (worked) {
      continue;
    }
    // Done: the whole window is touched, or the decoder produces without a window it can tell.
    if ((window.data != nullptr && window_at >= window.size) ||
        (window.data == nullptr && produced > 0)) {
      break;
    }
    // Ahead of the decoder, or before its first output: wait until its output has moved the limit
    // a quarter of the lead on, so that the decoder wakes this thread every 8 MiB, not every block.
    payload_wait_for_output(window.data == nullptr ? 1 : window_at - window_lead + window_lead / 4,
                            stop);
  }
  return sink;
}

}  // namespace

void start_read_ahead(const uint8_t* data, uint64_t size) {
  ahead_data = data;
  ahead_size = size;
  stop.store(false);
  // It needs no more stack than a writer.
  thread = sys.CreateThread(nullptr, worker_stack_reserve, read_ahead, nullptr,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
}

void stop_read_ahead() {
  if (thread == nullptr) {
    return;
  }
  stop.store(true);
  payload_wake_output_waiter();
  sys.WaitForSingleObject(thread, INFINITE);
  sys.CloseHandle(thread);
  thread = nullptr;
}
