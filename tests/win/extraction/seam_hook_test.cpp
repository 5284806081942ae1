// The test seam itself: hooks of one entry nest, and a reset lands on the real call.
#include "seam_hook.h"

#include <gtest/gtest.h>

namespace {

using Attributes = SeamHook<&SystemCalls::GetFileAttributesW>;

// What the entry answers for a path that is not there: the real call's answer, or a hook's.
DWORD answer() { return sys.GetFileAttributesW(L"Z:\\no such file here"); }

Attributes::Behaviour answering(DWORD value) {
  return [value](auto, LPCWSTR) -> DWORD { return value; };
}

TEST(SeamHook, HooksOfOneEntryNestAndEachPassesOnToTheRealCall) {
  const DWORD real = answer();
  ASSERT_EQ(real, INVALID_FILE_ATTRIBUTES);
  {
    Attributes outer(answering(1));
    EXPECT_EQ(answer(), 1u);
    {
      // The inner hook's real call is the system's, not the outer hook.
      Attributes inner([](auto real_call, LPCWSTR path) { return real_call(path); });
      EXPECT_EQ(answer(), real);
      EXPECT_EQ(inner.calls(), 1);
    }
    EXPECT_EQ(answer(), 1u);
    EXPECT_EQ(outer.calls(), 2);
  }
  EXPECT_EQ(answer(), real);
  EXPECT_EQ(sys.GetFileAttributesW, real_system_calls.GetFileAttributesW);
}

TEST(SeamHook, AResetLandsOnTheRealCallAndALaterHookStillWorks) {
  auto left_behind = std::make_unique<Attributes>(answering(7));
  EXPECT_EQ(answer(), 7u);
  reset_all_seam_hooks();
  EXPECT_EQ(answer(), INVALID_FILE_ATTRIBUTES);
  {
    Attributes later(answering(9));
    EXPECT_EQ(answer(), 9u);
  }
  EXPECT_EQ(answer(), INVALID_FILE_ATTRIBUTES);
  // The hook that outlived the reset goes without touching the entry.
  left_behind.reset();
  EXPECT_EQ(answer(), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
