/*
 * Makes a folder with mkdtemp under TMPDIR, or under /tmp when that is unset or empty, and removes
 * it with its contents on destruction.
 */
#include <stdlib.h>

#include <string>

#include "host/pack_error.h"
#include "host/scratch_directory.h"
#include "host/text_paths.h"

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/talven-pack.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw PackError("cannot create a scratch directory under " +
                    utf8_of(fs::path(pattern).parent_path()));
  }
  // mkdtemp has put the real name in place of the X's.
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}
