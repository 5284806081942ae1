// talven-pack.exe --extract into a folder that is a link: refused as the host packer refuses it,
// with nothing written through it. Wine makes no junctions, so the seam reports the folder as a
// reparse point, as Windows reports a junction opened as such.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files.h"
#include "host/pack_error.h"
#include "host/windows_api.h"
#include "payload/payload_inspect.h"

namespace {

namespace fs = std::filesystem;

// Folders seen through the seam while it lives come back as reparse points.
class FoldersAreReparsePoints {
 public:
  FoldersAreReparsePoints() : saved_(host_calls) {
    host_calls.GetFileInformationByHandle = [](HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
      BOOL done = ::GetFileInformationByHandle(handle, info);
      if (done && (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      }
      return done;
    };
  }
  ~FoldersAreReparsePoints() { host_calls = saved_; }
  FoldersAreReparsePoints(const FoldersAreReparsePoints&) = delete;
  FoldersAreReparsePoints& operator=(const FoldersAreReparsePoints&) = delete;

 private:
  HostCalls saved_;
};

std::string extract(const std::wstring& into) {
  try {
    extract_launcher(fs::path(fixture_path(L"e2e\\probe.exe")), fs::path(into));
  } catch (const PackError& error) {
    return error.what();
  }
  return "";
}

TEST(ExtractCommand, RefusesAFolderThatIsALinkAndWritesNothing) {
  ScratchDirectory scratch;
  std::wstring into = scratch.path() + L"\\into";
  create_directories(into);
  {
    FoldersAreReparsePoints links;
    EXPECT_EQ(extract(into), "cannot extract into '" + narrow(into) + "': it is a link");
  }
  EXPECT_EQ(list_directory(into), std::vector<std::wstring>{});

  // The same folder, seen as it is, takes the files.
  EXPECT_EQ(extract(into), "");
  EXPECT_TRUE(path_exists(into + L"\\probe.dll"));
}

}  // namespace
