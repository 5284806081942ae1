// The place that a launcher unpacks under, made when it is missing: what a start makes and what it
// takes back when it cannot go on.
#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "files/unpack_place.h"
#include "platform/windows_api.h"
#include "seam_hook.h"

// Two first starts of the same application make its folder at the same moment: the one whose
// CreateDirectoryW finds the folder already made goes on (it failed with "already exists", before),
// and takes back only the folders it made below it.
TEST(UnpackPlace, AFolderAnotherStartMakesMeanwhileIsUsedAndNeverTakenBack) {
  ScratchDirectory scratch;
  const std::wstring top = scratch.path() + L"\\place";
  const std::wstring middle = top + L"\\Talven";
  const std::wstring folder = middle + L"\\app";
  SeamHook<&SystemCalls::CreateDirectoryW> other_start(
      [&](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
        if (middle == path) {
          real(path, attributes);  // the other start is quicker
        }
        return real(path, attributes);
      });
  ASSERT_EQ(create_unpack_place(folder.c_str()), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(path_exists(folder));

  // This start cannot go on: it takes back its own folder, below the one the other start made.
  remove_made_unpack_place();
  EXPECT_FALSE(path_exists(folder));
  EXPECT_TRUE(path_exists(middle));
  EXPECT_TRUE(path_exists(top));
}

// A folder that cannot be made fails the start, which takes back the folders it made above it
// (it tried to remove folders below the failure, which it never made, before).
TEST(UnpackPlace, AFolderThatCannotBeMadeFailsAndLeavesNothingMade) {
  ScratchDirectory scratch;
  const std::wstring top = scratch.path() + L"\\place";
  const std::wstring folder = top + L"\\Talven\\app";
  SeamHook<&SystemCalls::CreateDirectoryW> refused(
      [&](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) -> BOOL {
        if (folder == path) {
          SetLastError(ERROR_ACCESS_DENIED);
          return FALSE;
        }
        return real(path, attributes);
      });
  EXPECT_EQ(create_unpack_place(folder.c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(path_exists(top));
  EXPECT_TRUE(path_exists(scratch.path()));
}
