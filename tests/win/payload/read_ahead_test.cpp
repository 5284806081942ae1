#include "payload/read_ahead.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "files.h"
#include "payload/reader.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"
#include "stored_block.h"

namespace {

constexpr size_t page = 4096;
constexpr size_t guarded_pages = 3;

// Three guarded pages, then one that may not be touched at all.
uint8_t* region = nullptr;
// One bit per guarded page that a read has reached since the guards were set.
std::atomic<uint32_t> touched{0};

LONG CALLBACK note_guard_hit(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  auto* address = reinterpret_cast<uint8_t*>(record->ExceptionInformation[1]);
  if (address >= region && address < region + guarded_pages * page) {
    touched |= 1u << ((address - region) / page);
  }
  // The guard is gone after its first hit: the read goes through when tried again.
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Reads ahead over blocks placed in the guarded pages and records which pages each read: every page
// from the block's first byte to its last, and no other. A block that ends at the inaccessible
// page would fault there on a read past its end, and the process would end with an access
// violation.
TALVEN_SCENARIO(read_ahead_pages) {
  region = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, (guarded_pages + 1) * page, MEM_RESERVE, PAGE_NOACCESS));
  if (region == nullptr ||
      VirtualAlloc(region, guarded_pages * page, MEM_COMMIT, PAGE_READWRITE) == nullptr ||
      AddVectoredExceptionHandler(1, note_guard_hit) == nullptr) {
    return 2;
  }
  struct Case {
    size_t offset, size;
    uint32_t pages;
  };
  const Case cases[] = {
      {0, 3 * page, 0b111},      {1, 3 * page - 1, 0b111},
      {100, page + 4000, 0b111},  // steps from byte 100 end on page 1; the last byte is on page 2
      {page - 1, 2, 0b011},      {2 * page, page, 0b100},
      {3 * page - 1, 1, 0b100},
  };
  int failures = 0;
  for (const Case& c : cases) {
    DWORD old = 0;
    if (!VirtualProtect(region, guarded_pages * page, PAGE_READWRITE | PAGE_GUARD, &old)) {
      return 2;
    }
    touched = 0;
    start_read_ahead(region + c.offset, c.size);
    for (int waited = 0; (touched & c.pages) != c.pages && waited < 5000; waited += 10) {
      Sleep(10);
    }
    // Time to read past the end, were it to; a stop would cut that short.
    Sleep(100);
    stop_read_ahead();
    if (touched != c.pages) {
      fprintf(stderr, "block at %zu, %zu bytes: pages read %#x, expected %#x\n", c.offset, c.size,
              static_cast<unsigned>(touched), static_cast<unsigned>(c.pages));
      ++failures;
    }
  }
  // Stopping again, or with nothing started, is harmless.
  stop_read_ahead();
  return failures == 0 ? 0 : 1;
}

// The decoder's one large allocation, its window, placed in guarded pages so that it ends where an
// inaccessible page begins: a touch past its end ends the process with an access violation.
uint8_t* window_region = nullptr;
size_t window_pages = 0;
uint8_t* window_start = nullptr;
int large_allocations = 0;
// Set when a window is placed, cleared before the freed-window scenario decommits it.
std::atomic<bool> first_window_committed{false};
DWORD decoding_thread = 0;
// Per page of the region: whether any thread has touched it. Beyond the decoder's output only the
// read-ahead can.
std::atomic<bool> window_touch[65536];

LONG CALLBACK note_window_hit(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  auto* address = reinterpret_cast<uint8_t*>(record->ExceptionInformation[1]);
  bool in_window = address >= window_region && address < window_region + window_pages * page;
  // Wine reports a touch of a guarded page whose guard another thread is clearing at that moment
  // as an access violation; tried again, it goes through. Past the window, nothing is accessible.
  if (record->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION &&
      !(record->ExceptionCode == STATUS_ACCESS_VIOLATION && in_window)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (in_window) {
    window_touch[(address - window_region) / page] = true;
  }
  return EXCEPTION_CONTINUE_EXECUTION;
}

void* allocate_guarded_window(size_t size) {
  window_pages = (size + page - 1) / page;
  window_region = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, (window_pages + 1) * page, MEM_RESERVE, PAGE_NOACCESS));
  if (window_region == nullptr || window_pages > std::size(window_touch) ||
      VirtualAlloc(window_region, window_pages * page, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD) ==
          nullptr) {
    return nullptr;
  }
  ++large_allocations;
  first_window_committed = true;
  // Aligned as malloc aligns, as close to the inaccessible page as that allows.
  window_start = window_region + ((window_pages * page - size) & ~size_t{15});
  return window_start;
}

// Where the window is; the scenario's thread does not touch it.
DecoderWindow held_window() {
  DecoderWindow window = payload_hold_window();
  payload_release_window();
  return window;
}

// How far past the decoder's output the read-ahead touches the window: at most 32 MiB, and, once
// it waits for the decoder, at least 24 MiB (it is woken again after 8 MiB more output).
constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t longest_reach = 32 * MiB, shortest_reach = 24 * MiB;

// The region's page that the read-ahead touches last in `window` while the decoder has produced
// `produced` bytes and it reaches `lead` past them: that of its last step from the window's start
// below the reach, or of the window's last byte.
size_t reach_page(const DecoderWindow& window, uint64_t produced, uint64_t lead) {
  const uint64_t reach = std::min<uint64_t>(window.size, produced + lead);
  const uint8_t* last =
      reach == window.size ? window.data + reach - 1 : window.data + (reach - 1) / page * page;
  return (last - window_region) / page;
}

bool wait_until_touched(size_t region_page) {
  for (int waited = 0; !window_touch[region_page] && waited < 10000; waited += 10) {
    Sleep(10);
  }
  return window_touch[region_page];
}

// Decodes `block`, whose frame delivers `content`, while the read-ahead runs, and checks what it
// touched in the decoder's window: every page from the decoder's output to 24 MiB past it (to the
// end of a smaller window), and none beyond 32 MiB. After its first read the decoder waits until
// the read-ahead is that far, as if it were slow; the read-ahead then touches pages that hold
// history the decoder has yet to copy from, which must come out unchanged. The guarded window is
// never handed back: the reader would give it to free().
int decode_with_guarded_window(const char* label, const std::string& block,
                               const std::string& content) {
  payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
  large_allocations = 0;
  for (auto& touch : window_touch) {
    touch = false;
  }
  SeamHook<&SystemCalls::malloc> allocations([](auto real, size_t size) {
    return size >= (size_t{1} << 20) ? allocate_guarded_window(size) : real(size);
  });
  payload_open();
  start_read_ahead(payload_block.data, payload_block.size);
  std::string decoded(content.size(), '\0');
  int failures = 0;
  uint64_t first_output = 0;
  for (size_t at = 0; at < decoded.size(); at += 131072) {
    payload_read(&decoded[at], std::min<size_t>(131072, decoded.size() - at));
    if (at == 0) {
      const DecoderWindow window = held_window();
      if (large_allocations != 1 || window.data != window_start) {
        fprintf(stderr, "%s: %d large allocations\n", label, large_allocations);
        return 1;
      }
      first_output = payload_produced();
      if (!wait_until_touched(reach_page(window, first_output, shortest_reach))) {
        fprintf(stderr, "%s: the read-ahead did not get ahead\n", label);
        ++failures;
      }
    }
  }
  payload_finish();
  const DecoderWindow window = held_window();
  const size_t last_page = reach_page(window, payload_produced(), shortest_reach);
  const size_t beyond_page = reach_page(window, payload_produced(), longest_reach);
  wait_until_touched(last_page);
  // Time to touch beyond the reach, were it to.
  Sleep(100);
  stop_read_ahead();
  if (decoded != content) {
    fprintf(stderr, "%s: the content changed\n", label);
    ++failures;
  }
  // From the first read's output on; before it, the decoder may have been first.
  const size_t first_page =
      (window_start + (first_output + page - 1) / page * page - window_region) / page;
  for (size_t p = first_page; p < window_pages; ++p) {
    if (p <= last_page ? !window_touch[p] : p > beyond_page && window_touch[p]) {
      fprintf(stderr, "%s: page %zu of %zu %s\n", label, p, window_pages,
              p <= last_page ? "untouched" : "touched beyond the reach");
      ++failures;
      break;
    }
  }
  return failures;
}

TALVEN_SCENARIO(read_ahead_window) {
  if (AddVectoredExceptionHandler(1, note_window_hit) == nullptr) {
    return 2;
  }
  // Stored blocks of 4 MiB in a frame declaring a 64 MiB window: the reach stops 32 MiB past the
  // output.
  std::string stored(4 << 20, '\0');
  for (size_t i = 0; i < stored.size(); ++i) {
    stored[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  int failures = decode_with_guarded_window("stored", stored_block(stored, 26), stored);
  // 6 MiB that copy from 1 MiB back, in an 8 MiB window: all of it, to its last byte.
  failures += decode_with_guarded_window(
      "long_history", read_file(fixture_path(L"payload\\good\\long_history.qzx")),
      read_file(fixture_path(L"payload\\good\\long_history.entries")));
  return failures == 0 ? 0 : 1;
}

HANDLE read_ahead_in_window = nullptr;
uint64_t first_frame_content = 0;

// The read-ahead's first touch of the window stops in the handler until the decoder has decoded the
// first frame (it then reads the second frame's header and frees the window), and a moment more,
// in which a free that did not wait would decommit it.
LONG CALLBACK hold_first_window_touch(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  auto* address = reinterpret_cast<uint8_t*>(record->ExceptionInformation[1]);
  if (address < window_region || address >= window_region + window_pages * page) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // Wine's report of a guarded page touched by two threads at once (see note_window_hit).
  if (record->ExceptionCode == STATUS_ACCESS_VIOLATION && first_window_committed) {
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (record->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (GetCurrentThreadId() != decoding_thread &&
      WaitForSingleObject(read_ahead_in_window, 0) == WAIT_TIMEOUT) {
    SetEvent(read_ahead_in_window);
    for (int waited = 0; payload_produced() < first_frame_content && waited < 10000; waited += 5) {
      Sleep(5);
    }
    Sleep(50);
  }
  return EXCEPTION_CONTINUE_EXECUTION;
}

// A second frame that needs a larger window makes the decoder free the first one while the
// read-ahead is in the middle of touching it: the free waits, and nothing is touched after it (the
// freed window's pages are decommitted, so a late touch ends the process).
TALVEN_SCENARIO(read_ahead_window_freed) {
  decoding_thread = GetCurrentThreadId();
  read_ahead_in_window = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (read_ahead_in_window == nullptr ||
      AddVectoredExceptionHandler(1, hold_first_window_touch) == nullptr) {
    return 2;
  }
  std::string first(256 << 10, 'a'), second(256 << 10, 'b');
  first_frame_content = first.size();
  // Two frames in one block, declaring 1 MiB and 4 MiB windows.
  const std::string first_block = stored_block(first, 20), second_block = stored_block(second, 22);
  const std::string block = first_block.substr(0, first_block.size() - 9) + second_block.substr(3);
  payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
  int guarded = 0;
  SeamHook<&SystemCalls::malloc> allocations([&](auto real, size_t size) {
    return size >= (size_t{1} << 20) && guarded++ == 0 ? allocate_guarded_window(size) : real(size);
  });
  SeamHook<&SystemCalls::free> frees([](auto real, void* memory) {
    if (memory != nullptr && memory == window_start) {
      first_window_committed = false;
      // Decommitted, not released: the range stays reserved, so no later allocation can take it
      // and make a late touch go through.
      VirtualFree(window_region, window_pages * page, MEM_DECOMMIT);
    } else {
      real(memory);
    }
  });
  payload_open();
  start_read_ahead(payload_block.data, payload_block.size);
  std::string decoded(first.size() + second.size(), '\0');
  payload_read(&decoded[0], 131072);
  if (WaitForSingleObject(read_ahead_in_window, 10000) != WAIT_OBJECT_0) {
    fputs("the read-ahead never touched the first window\n", stderr);
    return 1;
  }
  payload_read(&decoded[131072], decoded.size() - 131072);
  payload_finish();
  stop_read_ahead();
  if (guarded != 2 || decoded != first + second) {
    fprintf(stderr, "%d large allocations; content %s\n", guarded,
            decoded == first + second ? "intact" : "changed");
    return 1;
  }
  return 0;
}

}  // namespace

TEST(ReadAhead, AWindowThatTheDecoderReplacesIsFreedOnlyOnceTheReadAheadLetsGo) {
  ProcessResult result = run_scenario("read_ahead_window_freed", {});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
}

TEST(ReadAhead, TouchesTheDecodersWindowAheadOfItUpToABoundedReach) {
  ProcessResult result = run_scenario("read_ahead_window", {});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
}

TEST(ReadAhead, ReadsEveryPageOfTheBlockAndNoOther) {
  ProcessResult result = run_scenario("read_ahead_pages", {});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
}
