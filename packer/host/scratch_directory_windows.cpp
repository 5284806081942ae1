/*
 * Draws random names under the user's temporary folder until one can be created, and removes that
 * folder with its contents on destruction.
 */
#include <random>

#include "host/host_files.h"
#include "host/pack_error.h"
#include "host/scratch_directory.h"
#include "host/text_paths.h"
#include "host/windows_api.h"

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory() {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  // For a buffer that is too small GetTempPathW returns the size needed, so a length above
  // MAX_PATH means `temp` holds no path.
  if (length == 0 || length > MAX_PATH) {
    throw PackError("cannot create a scratch directory: the temporary folder cannot be read");
  }
  fs::path base(std::wstring(temp, length));
  std::random_device random;
  // CreateDirectoryW fails on any name that exists, a link included: a new name is drawn then.
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t name[32];
    swprintf(name, 32, L"talven-pack.%08x", static_cast<unsigned>(random()));
    fs::path candidate = base / name;
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
    // Only a taken name is worth another draw; other errors would just repeat.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  throw PackError("cannot create a scratch directory under " + utf8_of(base) + ": " +
                  last_error_text());
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}
