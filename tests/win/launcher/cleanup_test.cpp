// Removal of the extraction directory: the attempt loop of cleanup_extraction through the seam, and
// remove_directory_tree on real trees (long paths, read-only entries) and links through the seam.
#include "ending/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "extraction_state.h"
#include "files.h"
#include "files/private_directory.h"
#include "listed_as_links.h"
#include "platform/windows_api.h"
#include "seam_hook.h"

namespace {

// Calls of the seam that act on the filesystem or pause, with the pauses skipped.
struct RemovalRecorder {
  std::wstring root;           // "\\?\" form of the extraction directory
  int root_failures_left = 0;  // RemoveDirectoryW on the root fails this often (-1: always)
  int root_removals = 0;
  std::vector<DWORD> pauses;

  SeamHook<&SystemCalls::Sleep> sleep{[this](auto, DWORD ms) { pauses.push_back(ms); }};
  SeamHook<&SystemCalls::RemoveDirectoryW> remove_directory{[this](auto real, LPCWSTR path) {
    if (path != root) {
      return real(path);
    }
    ++root_removals;
    if (root_failures_left != 0) {
      if (root_failures_left > 0) {
        --root_failures_left;
      }
      SetLastError(ERROR_DIR_NOT_EMPTY);
      return FALSE;
    }
    return real(path);
  }};
  SeamHook<&SystemCalls::DeleteFileW> delete_file;
  SeamHook<&SystemCalls::GetFileAttributesW> attributes;
  SeamHook<&SystemCalls::FindFirstFileExW> find;
  SeamHook<&SystemCalls::WaitForSingleObject> wait;
  SeamHook<&SystemCalls::CloseHandle> close;

  explicit RemovalRecorder(const std::wstring& directory, int failures = 0)
      : root(long_path(directory)), root_failures_left(failures) {}
};

std::wstring make_tree(const std::wstring& directory) {
  create_directories(directory + L"\\sub");
  write_file(directory + L"\\app.dll", "payload");
  write_file(directory + L"\\sub\\data.txt", "data");
  return directory;
}

}  // namespace

TEST(CleanupExtraction, DoesNothingBeforeExtractionHasStarted) {
  ScratchDirectory scratch;
  std::wstring directory = make_tree(scratch.path() + L"\\onefile_test");
  ExtractionStateGuard state(directory, /* started */ false);
  RemovalRecorder recorder(directory);

  cleanup_extraction();

  EXPECT_EQ(recorder.attributes.calls(), 0);
  EXPECT_EQ(recorder.find.calls(), 0);
  EXPECT_EQ(recorder.remove_directory.calls(), 0);
  EXPECT_EQ(recorder.delete_file.calls(), 0);
  EXPECT_EQ(recorder.wait.calls() + recorder.close.calls(), 0);
  EXPECT_TRUE(recorder.pauses.empty());
  EXPECT_EQ(read_file(directory + L"\\sub\\data.txt"), "data");
}

TEST(CleanupExtraction, MakesNoFurtherAttemptWhenThereIsNoDirectory) {
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "a file in its place" : "already gone");
    ScratchDirectory scratch;
    std::wstring path = scratch.path() + L"\\onefile_test";
    if (file) {
      write_file(path, "not a directory");
    }
    ExtractionStateGuard state(path);
    RemovalRecorder recorder(path);

    cleanup_extraction();

    EXPECT_EQ(recorder.root_removals, 0);
    EXPECT_EQ(recorder.delete_file.calls(), 0);
    EXPECT_TRUE(recorder.pauses.empty());
    EXPECT_EQ(path_exists(path), file);
    if (file) {
      EXPECT_EQ(read_file(path), "not a directory");
    }
  }
}

TEST(CleanupExtraction, RetriesWithPausesUntilTheDirectoryIsGoneOr21Attempts) {
  struct Case {
    int failures;  // of RemoveDirectoryW on the directory itself; -1: every one
    int attempts;
    bool gone;
  };
  // Success on the first attempt, on a later one, on the last one; failure on every one.
  const Case cases[] = {{0, 1, true}, {3, 4, true}, {20, 21, true}, {-1, 21, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("failures " + std::to_string(c.failures));
    ScratchDirectory scratch;
    std::wstring directory = make_tree(scratch.path() + L"\\onefile_test");
    ExtractionStateGuard state(directory);
    RemovalRecorder recorder(directory, c.failures);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    cleanup_extraction();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(recorder.root_removals, c.attempts);
    EXPECT_EQ(recorder.pauses, std::vector<DWORD>(c.attempts - 1, 100));
    EXPECT_EQ(path_exists(directory), !c.gone);
    // Whatever was inside went with the first attempt.
    EXPECT_FALSE(path_exists(directory + L"\\sub"));
    EXPECT_FALSE(path_exists(directory + L"\\app.dll"));
  }
}

// Whether the directory could be renamed while the cleanup walks it, asked at each listing.
struct RenameAttempts {
  std::vector<bool> renamed;
  SeamHook<&SystemCalls::FindFirstFileExW> find;

  explicit RenameAttempts(const std::wstring& directory)
      : find([this, directory](auto real, LPCWSTR pattern, auto... rest) {
          std::wstring moved = directory + L"-moved";
          bool done = MoveFileW(directory.c_str(), moved.c_str());
          if (done) {
            MoveFileW(moved.c_str(), directory.c_str());
          }
          renamed.push_back(done);
          return real(pattern, rest...);
        }) {}
};

TEST(CleanupExtraction, WithTheHoldTheDirectoryCannotBeRenamedWhileItIsEmptied) {
  ScratchDirectory scratch;
  std::wstring directory = make_tree(scratch.path() + L"\\onefile_test");
  ExtractionStateGuard state(directory);
  HANDLE hold = open_directory_hold(directory.c_str());
  ASSERT_NE(hold, nullptr);
  hold_extraction_directory(hold);
  RenameAttempts attempts(directory);

  cleanup_extraction();

  // The listings of the directory and of sub\, each made while the directory could not be moved.
  EXPECT_EQ(attempts.renamed, std::vector<bool>(2, false));
  EXPECT_FALSE(path_exists(directory));
  EXPECT_EQ(scratch.temp_entries(), std::vector<std::wstring>{});
}

// Two cleanups at once (a failure on the main thread, the session's end on another): the one that
// gets the removal lock removes through the hold, and the other finds the directory gone. The
// second runs to its end while the first waits for the lock.
TEST(CleanupExtraction, TheCleanupThatRemovesTheDirectoryHoldsIt) {
  ScratchDirectory scratch;
  std::wstring directory = make_tree(scratch.path() + L"\\onefile_test");
  ExtractionStateGuard state(directory);
  HANDLE hold = open_directory_hold(directory.c_str());
  ASSERT_NE(hold, nullptr);
  hold_extraction_directory(hold);
  RemovalRecorder recorder(directory);
  int root_removals_by_second = -1;
  bool gone_after_second = false;
  SeamHook<&SystemCalls::AcquireSRWLockExclusive> lock(
      [&, first = true](auto real, PSRWLOCK removal_lock) mutable {
        if (first) {
          first = false;
          std::thread second([] { cleanup_extraction(); });
          second.join();
          root_removals_by_second = recorder.root_removals;
          gone_after_second = !path_exists(directory);
        }
        real(removal_lock);
      });

  cleanup_extraction();

  EXPECT_TRUE(gone_after_second);
  EXPECT_EQ(root_removals_by_second, 1);
  EXPECT_EQ(recorder.pauses, std::vector<DWORD>{});
  EXPECT_FALSE(path_exists(directory));
}

// remove_directory_tree on real trees, each built in `victim` next to a folder that must survive.
namespace {

struct TreeCase {
  const char* name;
  std::function<void(const std::wstring& victim)> build;
};

void write_read_only(const std::wstring& path) {
  write_file(path, "read-only");
  ASSERT_TRUE(SetFileAttributesW(long_path(path).c_str(), FILE_ATTRIBUTE_READONLY));
}

const TreeCase tree_cases[] = {
    {"empty directory", [](const std::wstring&) {}},
    {"files and folders",
     [](const std::wstring& victim) {
       make_tree(victim);
       create_directories(victim + L"\\empty");
     }},
    {"deep tree beyond 260 units",
     [](const std::wstring& victim) {
       std::wstring path = victim;
       for (int level = 0; level < 40; ++level) {
         path += L"\\level" + std::to_wstring(level);
         create_directories(path);
         write_file(path + L"\\f.txt", "deep");
       }
       ASSERT_GT(path.size() - victim.size(), 300u);  // whatever the scratch folder's own length
     }},
    {"names of about 1000 units",
     [](const std::wstring& victim) {
       std::wstring path = victim;
       for (wchar_t letter : {L'a', L'b', L'c', L'd'}) {
         path += L"\\" + std::wstring(250, letter);
       }
       create_directories(path);
       write_file(path + L"\\" + std::wstring(255, L'f'), "long");
       ASSERT_GT(path.size() + 256 - victim.size(), 1000u);
     }},
    {"read-only files and folders",
     [](const std::wstring& victim) {
       create_directories(victim + L"\\locked");
       write_read_only(victim + L"\\top.txt");
       write_read_only(victim + L"\\locked\\inner.txt");
       ASSERT_TRUE(
           SetFileAttributesW(long_path(victim + L"\\locked").c_str(), FILE_ATTRIBUTE_READONLY));
       write_file(victim + L"\\hidden.txt", "hidden");
       ASSERT_TRUE(SetFileAttributesW(long_path(victim + L"\\hidden.txt").c_str(),
                                      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
     }},
    {"a folder of 600 files, emptied while it is enumerated",
     [](const std::wstring& victim) {
       create_directories(victim + L"\\many");
       for (int i = 0; i < 600; ++i) {
         write_file(victim + L"\\many\\file_with_a_longer_name_" + std::to_wstring(i), "x");
       }
     }},
};

struct Surroundings {
  ScratchDirectory scratch;
  std::wstring victim = scratch.path() + L"\\victim";
  std::wstring sibling = scratch.path() + L"\\sibling";
  std::wstring outside = scratch.path() + L"\\outside";

  Surroundings() {
    create_directories(victim);
    create_directories(sibling);
    write_file(sibling + L"\\keep.txt", "sibling");
    create_directories(outside + L"\\inner");
    write_file(outside + L"\\target.txt", "outside");
    write_file(outside + L"\\inner\\nested.txt", "nested");
  }
  void expect_untouched() const {
    EXPECT_TRUE(scratch.sentinel_intact());
    EXPECT_EQ(read_file(sibling + L"\\keep.txt"), "sibling");
    EXPECT_EQ(read_file(outside + L"\\target.txt"), "outside");
    EXPECT_EQ(read_file(outside + L"\\inner\\nested.txt"), "nested");
  }
};

}  // namespace

TEST(RemoveDirectoryTree, RemovesWholeTreesAndNothingBeside) {
  for (const TreeCase& c : tree_cases) {
    SCOPED_TRACE(c.name);
    Surroundings around;
    c.build(around.victim);
    if (testing::Test::HasFatalFailure()) {
      return;
    }
    EXPECT_TRUE(remove_directory_tree(around.victim.c_str()));
    EXPECT_FALSE(path_exists(around.victim));
    around.expect_untouched();
  }
}

TEST(RemoveDirectoryTree, LeavesAFileAtTheRootAndReportsAMissingRootAsGone) {
  Surroundings around;
  std::wstring file = around.scratch.path() + L"\\file.txt";
  write_file(file, "a file");
  EXPECT_FALSE(remove_directory_tree(file.c_str()));
  EXPECT_EQ(read_file(file), "a file");
  EXPECT_TRUE(remove_directory_tree((around.scratch.path() + L"\\missing").c_str()));
  around.expect_untouched();
}

// Wine 8 makes neither junctions nor symbolic links (the link tests below skip there), so the rule
// that a reparse point is removed as an entry and never entered is also checked on a plain folder
// that the enumeration reports as one.
TEST(RemoveDirectoryTree, NeverEntersAnEntryReportedAsAReparsePoint) {
  Surroundings around;
  create_directories(around.victim + L"\\link");
  write_file(around.victim + L"\\link\\behind.txt", "behind the link");
  write_file(around.victim + L"\\own.txt", "own");
  ListedAsLinks listing(L"link");
  std::vector<std::wstring> removed_directories;
  SeamHook<&SystemCalls::RemoveDirectoryW> remove([&](auto real, LPCWSTR path) {
    removed_directories.push_back(path);
    return real(path);
  });

  // The stand-in is a real folder with a file in it, so removing it as a link fails and the root
  // stays; what matters is that nothing behind it was touched.
  EXPECT_FALSE(remove_directory_tree(around.victim.c_str()));
  EXPECT_EQ(listing.patterns().size(), 1u);
  EXPECT_EQ(read_file(around.victim + L"\\link\\behind.txt"), "behind the link");
  EXPECT_FALSE(path_exists(around.victim + L"\\own.txt"));
  EXPECT_EQ(std::count(removed_directories.begin(), removed_directories.end(),
                       long_path(around.victim + L"\\link")),
            1);
  around.expect_untouched();
}

// Links, in the tree or at its root: each is removed as an entry, by the call for its kind, and
// never listed, so nothing it leads to is touched. Wine makes no links, so the seam reports an
// ordinary entry as one, as Windows reports a junction or a symbolic link.
TEST(RemoveDirectoryTree, RemovesALinkAsAnEntryWithoutEnteringIt) {
  struct Case {
    const char* what;
    const wchar_t* link;  // below the tree; empty: the tree's root
    bool folder;
  };
  const Case cases[] = {
      {"a link to a folder", L"nested\\link", true},
      {"a link to a file", L"nested\\link", false},
      {"the root a link to a folder", L"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Surroundings around;
    std::wstring link = around.victim;
    if (c.link[0] != L'\0') {
      create_directories(around.victim + L"\\nested");
      write_file(around.victim + L"\\nested\\own.txt", "own");
      link = around.victim + L"\\" + c.link;
      if (c.folder) {
        create_directories(link);
      } else {
        write_file(link, "");
      }
    }
    const std::wstring long_link = long_path(link);
    ListedAsLinks listing(L"link");
    SeamHook<&SystemCalls::GetFileAttributesW> attributes([&](auto real, LPCWSTR path) {
      DWORD read = real(path);
      return read != INVALID_FILE_ATTRIBUTES && path == long_link
                 ? read | FILE_ATTRIBUTE_REPARSE_POINT
                 : read;
    });
    std::vector<std::wstring> removed, deleted;
    SeamHook<&SystemCalls::RemoveDirectoryW> remove([&](auto real, LPCWSTR path) {
      removed.push_back(path);
      return real(path);
    });
    SeamHook<&SystemCalls::DeleteFileW> erase([&](auto real, LPCWSTR path) {
      deleted.push_back(path);
      return real(path);
    });

    EXPECT_TRUE(remove_directory_tree(around.victim.c_str()));
    EXPECT_FALSE(path_exists(around.victim));
    for (const std::wstring& pattern : listing.patterns()) {
      EXPECT_NE(pattern, long_link + L"\\*") << "the link was listed";
    }
    const std::vector<std::wstring>& by_its_call = c.folder ? removed : deleted;
    EXPECT_EQ(std::count(by_its_call.begin(), by_its_call.end(), long_link), 1);
    around.expect_untouched();
  }
}
