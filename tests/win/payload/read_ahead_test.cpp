#include "payload/read_ahead.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "process.h"
#include "scenario.h"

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
      {0, 3 * page, 0b111},        {1, 3 * page - 1, 0b111},
      {100, page + 4000, 0b111},   // steps from byte 100 end on page 1; the last byte is on page 2
      {page - 1, 2, 0b011},        {2 * page, page, 0b100},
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

}  // namespace

TEST(ReadAhead, ReadsEveryPageOfTheBlockAndNoOther) {
  ProcessResult result = run_scenario("read_ahead_pages", {});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
}
