// Removal of the extraction directory: the attempt loop of cleanup_extraction through the seam, and
// remove_directory_tree on real trees (long paths, read-only entries, links to folders outside).
#include "main/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "extraction_state.h"
#include "files.h"
#include "payload/private_directory.h"
#include "platform/windows_api.h"
#include "seam_hook.h"

// After <windows.h>, which it needs: FSCTL_SET_REPARSE_POINT, for making junctions.
#include <winioctl.h>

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

// Links inside the tree that lead out of it. Under wine, which of them can be made at all is found
// out here; a kind that cannot be made is skipped, not passed.
namespace {

// The layout of a mount-point reparse buffer, which the SDK headers used here do not declare.
struct MountPointReparseBuffer {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
  wchar_t path[1024];
};

// Empty string on success, else why the junction could not be made.
std::string make_junction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(long_path(link).c_str(), nullptr)) {
    return "CreateDirectoryW failed with " + std::to_string(GetLastError());
  }
  HANDLE handle = CreateFileW(long_path(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return "opening the folder failed with " + std::to_string(GetLastError());
  }
  std::wstring substitute = L"\\??\\" + target;
  MountPointReparseBuffer buffer = {};
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substitute_offset = 0;
  buffer.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  buffer.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  buffer.print_length = static_cast<WORD>(target.size() * sizeof(wchar_t));
  wmemcpy(buffer.path, substitute.c_str(), substitute.size() + 1);
  wmemcpy(buffer.path + substitute.size() + 1, target.c_str(), target.size() + 1);
  buffer.data_length = static_cast<WORD>(4 * sizeof(WORD) + buffer.print_offset +
                                         (target.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  BOOL set = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer,
                             /* header */ 8 + buffer.data_length, nullptr, 0, &returned, nullptr);
  DWORD error = GetLastError();
  CloseHandle(handle);
  if (!set) {
    RemoveDirectoryW(long_path(link).c_str());
    return "FSCTL_SET_REPARSE_POINT failed with " + std::to_string(error);
  }
  return "";
}

std::string make_symbolic_link(const std::wstring& link, const std::wstring& target, bool folder) {
  DWORD flags =
      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return "CreateSymbolicLinkW failed with " + std::to_string(GetLastError());
  }
  return "";
}

// Empty when `link` really is a reparse point through which `name_inside` (the link itself when
// empty) can be read; a call that reports success and makes nothing does not count.
std::string check_link(const std::wstring& link, const std::wstring& name_inside) {
  DWORD attributes = GetFileAttributesW(long_path(link).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return "reported success but nothing exists at the link's path";
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return "reported success but made no reparse point";
  }
  std::string bytes;
  if (!read_file(name_inside.empty() ? link : link + L"\\" + name_inside, bytes)) {
    return "made a reparse point that does not lead to its target";
  }
  return "";
}

struct LinkCase {
  const char* name;
  bool folder;
  std::function<std::string(const std::wstring& link, const std::wstring& target)> make;
};

const LinkCase folder_links[] = {
    {"junction", true, make_junction},
    {"symbolic_link", true,
     [](const std::wstring& link, const std::wstring& target) {
       return make_symbolic_link(link, target, true);
     }},
};
const LinkCase file_links[] = {
    {"symbolic_link", false,
     [](const std::wstring& link, const std::wstring& target) {
       return make_symbolic_link(link, target, false);
     }},
};

// Empty when the link was made and leads to `target`, else why not.
std::string make_link(const LinkCase& c, const std::wstring& link, const std::wstring& target) {
  std::string failure = c.make(link, target);
  return failure.empty() ? check_link(link, c.folder ? L"target.txt" : L"") : failure;
}

std::string link_case_name(const testing::TestParamInfo<LinkCase>& info) { return info.param.name; }

}  // namespace

// Wine 8 makes neither junctions nor symbolic links (the link tests below skip there), so the rule
// that a reparse point is removed as an entry and never entered is also checked on a plain folder
// that the enumeration reports as one.
TEST(RemoveDirectoryTree, NeverEntersAnEntryReportedAsAReparsePoint) {
  Surroundings around;
  create_directories(around.victim + L"\\link");
  write_file(around.victim + L"\\link\\behind.txt", "behind the link");
  write_file(around.victim + L"\\own.txt", "own");
  auto as_link = [](WIN32_FIND_DATAW* found) {
    if (wcscmp(found->cFileName, L"link") == 0) {
      found->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      found->dwReserved0 = IO_REPARSE_TAG_MOUNT_POINT;
    }
  };
  SeamHook<&SystemCalls::FindFirstFileExW> first(
      [&](auto real, LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
          FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
        HANDLE handle = real(pattern, level, data, search, filter, flags);
        if (handle != INVALID_HANDLE_VALUE) {
          as_link(static_cast<WIN32_FIND_DATAW*>(data));
        }
        return handle;
      });
  SeamHook<&SystemCalls::FindNextFileW> next(
      [&](auto real, HANDLE handle, LPWIN32_FIND_DATAW data) {
        BOOL found = real(handle, data);
        if (found) {
          as_link(data);
        }
        return found;
      });
  std::vector<std::wstring> removed_directories;
  SeamHook<&SystemCalls::RemoveDirectoryW> remove([&](auto real, LPCWSTR path) {
    removed_directories.push_back(path);
    return real(path);
  });

  // The stand-in is a real folder with a file in it, so removing it as a link fails and the root
  // stays; what matters is that nothing behind it was touched.
  EXPECT_FALSE(remove_directory_tree(around.victim.c_str()));
  EXPECT_EQ(first.calls(), 1);
  EXPECT_EQ(read_file(around.victim + L"\\link\\behind.txt"), "behind the link");
  EXPECT_FALSE(path_exists(around.victim + L"\\own.txt"));
  EXPECT_EQ(std::count(removed_directories.begin(), removed_directories.end(),
                       long_path(around.victim + L"\\link")),
            1);
  around.expect_untouched();
}

class RemoveDirectoryTreeLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(RemoveDirectoryTreeLinks, RemovesTheLinkAndNotWhatItLeadsTo) {
  const LinkCase& c = GetParam();
  Surroundings around;
  create_directories(around.victim + L"\\nested");
  write_file(around.victim + L"\\nested\\own.txt", "own");
  std::wstring link = around.victim + L"\\nested\\link";
  std::string failure =
      make_link(c, link, c.folder ? around.outside : around.outside + L"\\target.txt");
  if (!failure.empty()) {
    GTEST_SKIP() << "this system cannot make the link: " << failure;
  }

  EXPECT_TRUE(remove_directory_tree(around.victim.c_str()));
  EXPECT_FALSE(path_exists(around.victim));
  around.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Folder, RemoveDirectoryTreeLinks, testing::ValuesIn(folder_links),
                         link_case_name);
INSTANTIATE_TEST_SUITE_P(File, RemoveDirectoryTreeLinks, testing::ValuesIn(file_links),
                         link_case_name);

// The directory given is itself a link to a folder: the link goes, the folder stays.
class RemoveDirectoryTreeRootLink : public testing::TestWithParam<LinkCase> {};

TEST_P(RemoveDirectoryTreeRootLink, RemovesTheLinkOnly) {
  const LinkCase& c = GetParam();
  Surroundings around;
  ASSERT_TRUE(RemoveDirectoryW(long_path(around.victim).c_str()));
  std::string failure = make_link(c, around.victim, around.outside);
  if (!failure.empty()) {
    GTEST_SKIP() << "this system cannot make the link: " << failure;
  }

  EXPECT_TRUE(remove_directory_tree(around.victim.c_str()));
  EXPECT_FALSE(path_exists(around.victim));
  around.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Folder, RemoveDirectoryTreeRootLink, testing::ValuesIn(folder_links),
                         link_case_name);
