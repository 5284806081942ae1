#include "payload/read_ahead.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "process.h"
#include "scenario.h"

namespace {

constexpr size_t page = 4096;

// Reads ahead over blocks that end where an inaccessible page begins, each starting at or inside a
// page: a touch past the end faults, and the process ends with an access violation.
TALVEN_SCENARIO(read_ahead_to_the_end) {
  auto* region =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * page, MEM_RESERVE, PAGE_NOACCESS));
  if (region == nullptr || VirtualAlloc(region, 2 * page, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    return 1;
  }
  for (size_t offset : {size_t{0}, size_t{1}, size_t{100}, page - 1, page, 2 * page - 1}) {
    start_read_ahead(region + offset, 2 * page - offset);
    // Time to start and read two pages; a stop before the thread runs would read nothing.
    Sleep(200);
    stop_read_ahead();
  }
  // Stopping again, or with nothing started, is harmless.
  stop_read_ahead();
  return 0;
}

}  // namespace

TEST(ReadAhead, TouchesTheBlockUpToItsLastByteAndNoFurther) {
  ProcessResult result = run_scenario("read_ahead_to_the_end", {});
  EXPECT_EQ(result.exit_code, 0u) << result.err;
}
