// The directory cache and the upward search for missing folders, driven through the seam so that
// every system answer can be chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "extraction_support.h"
#include "files.h"
#include "paths/path_template.h"
#include "payload/extraction.h"
#include "payload/reader.h"
#include "payload/write_pool.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"

namespace {

// CreateDirectoryW answering every call with `error`, without touching the disk, and noting the
// paths asked for.
class FailingCreateDirectory {
 public:
  explicit FailingCreateDirectory(DWORD error)
      : hook_([this, error](auto, LPCWSTR path, LPSECURITY_ATTRIBUTES) {
          asked_.push_back(path);
          SetLastError(error);
          return FALSE;
        }) {}
  int calls() const { return hook_.calls(); }
  const std::vector<std::wstring>& asked() const { return asked_; }

 private:
  std::vector<std::wstring> asked_;
  SeamHook<&SystemCalls::CreateDirectoryW> hook_;
};

class DirectoryCache : public testing::Test {
 protected:
  void SetUp() override {
    reset_extraction_state(L"");
    wchar_t expanded[wide_path_capacity];
    ASSERT_TRUE(expand_path_template(expanded, L"{HOME}", wide_path_capacity));
    home_ = expanded;
  }
  void TearDown() override { reset_extraction_state(L""); }
  // Makes the cache hold the home folder only.
  void seed() {
    ASSERT_TRUE(ensure_directory(home_.c_str()));
    ASSERT_EQ(directory_cache_size(), 1);
  }

  ScratchDirectory scratch_;
  std::wstring home_;
};

TEST_F(DirectoryCache, HomeIsKnownFromTheFirstUseAndStopsTheUpwardSearch) {
  FailingCreateDirectory system(ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(ensure_directory(home_.c_str()));
  EXPECT_EQ(system.calls(), 0);
  EXPECT_EQ(directory_cache_size(), 1);

  // Nothing below home exists: the search climbs to home and no further.
  EXPECT_FALSE(create_parent_directories((home_ + L"\\x\\y\\file").c_str()));
  EXPECT_GT(system.calls(), 0);
  for (const std::wstring& asked : system.asked()) {
    EXPECT_EQ(asked.rfind(home_ + L"\\", 0), 0u) << narrow(asked);
  }
}

TEST_F(DirectoryCache, BareDriveCountsAsExistingWithoutBeingCached) {
  seed();
  FailingCreateDirectory system(ERROR_ACCESS_DENIED);
  for (const wchar_t* drive : {L"C:", L"q:"}) {
    EXPECT_TRUE(ensure_directory(drive)) << narrow(drive);
  }
  EXPECT_EQ(system.calls(), 0);
  EXPECT_EQ(directory_cache_size(), 1);
  // A drive's root is an ordinary folder.
  EXPECT_FALSE(ensure_directory(L"q:\\"));
  EXPECT_EQ(system.calls(), 1);
}

TEST_F(DirectoryCache, OnlyCreatedOrExistingFoldersAreRemembered) {
  struct Case {
    DWORD error;
    bool exists;
  };
  const Case cases[] = {
      {ERROR_ALREADY_EXISTS, true},
      {ERROR_ACCESS_DENIED, false},
      {ERROR_PATH_NOT_FOUND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    directory_cache_forget();
    seed();
    FailingCreateDirectory system(c.error);
    const wchar_t* folder = L"q:\\folder";
    EXPECT_EQ(ensure_directory(folder), c.exists);
    EXPECT_EQ(directory_cache_size(), c.exists ? 2 : 1);
    // A remembered folder is answered from the cache; a failed one goes to the system again.
    EXPECT_EQ(ensure_directory(folder), c.exists);
    EXPECT_EQ(system.calls(), c.exists ? 1 : 2);
  }
}

TEST_F(DirectoryCache, CopyThatCannotBeAllocatedIsNotRemembered) {
  SeamHook<&SystemCalls::wcsdup> no_memory(
      [](auto, const wchar_t*) -> wchar_t* { return nullptr; });
  SeamHook<&SystemCalls::CreateDirectoryW> system;
  // Not even home's copy: the cache stays empty and every entry in use still holds a path.
  std::wstring folder = scratch_.path() + L"\\made";
  EXPECT_TRUE(ensure_directory(folder.c_str()));
  EXPECT_EQ(directory_cache_size(), 0);
  EXPECT_TRUE(path_exists(folder));
  EXPECT_TRUE(ensure_directory(folder.c_str()));
  EXPECT_EQ(system.calls(), 2);
  EXPECT_EQ(directory_cache_size(), 0);
}

TEST_F(DirectoryCache, FullCacheStillCreatesFoldersButForgetsThem) {
  seed();
  // Folders on a made-up drive that the system "creates" without touching the disk.
  const std::wstring filled = L"q:\\filled\\";
  SeamHook<&SystemCalls::CreateDirectoryW> system(
      [&](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
        return std::wstring(path).rfind(filled, 0) == 0 ? TRUE : real(path, attributes);
      });
  for (int i = 1; i < directory_cache_capacity; ++i) {
    ASSERT_TRUE(ensure_directory((filled + std::to_wstring(i)).c_str()));
  }
  ASSERT_EQ(directory_cache_size(), directory_cache_capacity);
  ASSERT_EQ(system.calls(), directory_cache_capacity - 1);

  // The last folder that fitted is still known.
  EXPECT_TRUE(ensure_directory((filled + std::to_wstring(directory_cache_capacity - 1)).c_str()));
  EXPECT_EQ(system.calls(), directory_cache_capacity - 1);

  std::wstring folder = scratch_.path() + L"\\after";
  EXPECT_TRUE(ensure_directory(folder.c_str()));
  EXPECT_TRUE(path_exists(folder));
  EXPECT_TRUE(ensure_directory(folder.c_str()));
  EXPECT_EQ(system.calls(), directory_cache_capacity + 1);
  EXPECT_EQ(directory_cache_size(), directory_cache_capacity);
}

TEST_F(DirectoryCache, PathWithoutParentNeedsNothing) {
  SeamHook<&SystemCalls::CreateDirectoryW> system;
  // A leading "\" is never taken as a separator.
  for (const wchar_t* path : {L"file", L"\\file"}) {
    EXPECT_TRUE(create_parent_directories(path)) << narrow(path);
  }
  EXPECT_EQ(system.calls(), 0);
}

// The deepest upward search a target path allows: one-letter folders up to 4094 units, none of
// which exists, on a drive that counts as existing. Prints the number of CreateDirectoryW calls
// and the stack the search took down to its deepest call.
TALVEN_SCENARIO(climb_deepest_missing_tree) {
  std::wstring path = L"q:";
  while (path.size() + 2 < wide_path_capacity) {
    path += L"\\a";
  }
  char top = 0;
  uintptr_t deepest = reinterpret_cast<uintptr_t>(&top);
  SeamHook<&SystemCalls::CreateDirectoryW> system([&](auto, LPCWSTR, LPSECURITY_ATTRIBUTES) {
    char here = 0;
    deepest = std::min(deepest, reinterpret_cast<uintptr_t>(&here));
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  });
  bool exists = create_parent_directories(path.c_str());
  printf("%d %llu\n", system.calls(),
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&top) - deepest));
  return exists ? 1 : 0;
}

// On the main thread, and within the stack of the thread that opens the files while the decoding
// thread reads on (wine gives a thread more stack than it asks for, so the use is measured).
TEST(DirectoryCreation, DeepestMissingTreeFitsTheStack) {
  ScratchDirectory cwd;
  ProcessOptions options;
  options.current_directory = cwd.path();
  options.environment = {{L"TMP", cwd.temp()}, {L"TEMP", cwd.temp()}};
  options.timeout_ms = 60000;
  ProcessResult result = run_scenario("climb_deepest_missing_tree", {}, options);
  // A stack overflow ends the process before it prints, with whatever code the system's
  // debugger leaves (under wine, 0 or 1).
  EXPECT_EQ(result.exit_code, 0u);
  // 2046 folders below the drive, each tried before and after the climb; the drive itself counts
  // as existing without a call.
  int calls = 0;
  unsigned long long used = 0;
  ASSERT_EQ(sscanf(result.out.c_str(), "%d %llu", &calls, &used), 2) << result.out;
  EXPECT_EQ(calls, 2 * 2045);
  // Half the reserve: the system's own calls below the deepest level take stack too.
  EXPECT_LT(used, opening_stack_reserve / 2);
}

}  // namespace

// Extraction into its remembered extraction directory never asks for the profile folder: the
// look-up loads shell32, and a failed one ended the run with a failed {HOME} expansion (it was
// made on every extraction before). Argument: the extraction directory, which exists.
TALVEN_SCENARIO(extract_without_profile) {
  SeamHook<&SystemCalls::SHGetFolderPathW> profile([](auto, auto...) -> HRESULT { return E_FAIL; });
  LoadedBlock block;
  load_block(block, L"tree");
  reset_extraction_state(arguments.at(0));
  remember_extraction_directory();
  payload_open();
  extract_every_entry();
  payload_close();
  printf("profile asked %d times\n", profile.calls());
  return 0;
}

TEST(DirectoryCreation, ExtractionNeverNeedsTheProfileFolder) {
  ScratchDirectory scratch;
  std::wstring out = scratch.path() + L"\\out";
  create_directories(out);
  ProcessOptions options;
  options.current_directory = scratch.path();
  ProcessResult result = run_scenario("extract_without_profile", {out}, options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "profile asked 0 times\r\n");
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_TRUE(path_exists(out + L"\\first.bin"));
}
