/*
 * Keeps a set of output files under temporary names until all can be renamed into place. Callers
 * stage each path, write to the path they get back, then commit; destruction without a commit
 * removes the lot. committed_ splits files_ into those already renamed and those still partial.
 */
#include "staged_outputs.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pack_error.h"
#include "payload_writer.h"

namespace fs = std::filesystem;

StagedOutputs::~StagedOutputs() { discard(); }

void StagedOutputs::discard() {
  std::error_code ignored;
  for (size_t i = 0; i < files_.size(); ++i) {
    // When the second of three renames fails, committed_ is 1: the first file goes by its final
    // name, the other two by their partial ones.
    fs::remove(i < committed_ ? files_[i].final_path : files_[i].partial, ignored);
  }
  files_.clear();
  committed_ = 0;
}

fs::path StagedOutputs::stage(const fs::path& path) {
  std::string shown = "cannot write '" + path.string() + "': ";
  // Normalizing makes a/x and a/b/../x compare equal in the check for duplicates.
  fs::path final_path = fs::absolute(path).lexically_normal();
  fs::path dir = final_path.parent_path();
  std::error_code error;
  if (!fs::is_directory(dir, error)) {
    throw PackError(shown + "no folder '" + dir.string() + "'");
  }
  if (fs::is_directory(final_path, error)) {
    throw PackError(shown + "it is a folder");
  }
  if (access(dir.c_str(), W_OK) != 0) {
    throw PackError(shown + strerror(errno));
  }
  for (const File& file : files_) {
    if (file.final_path == final_path) {
      throw PackError(shown + "it is named twice");
    }
  }
  // The process id keeps two packs into one folder from writing the same temporary file.
  fs::path partial = final_path;
  partial += ".partial-" + std::to_string(getpid());
  files_.push_back({final_path, partial});
  return partial;
}

void StagedOutputs::commit() {
  for (; committed_ < files_.size(); ++committed_) {
    const File& file = files_[committed_];
    std::error_code error;
    fs::rename(file.partial, file.final_path, error);
    if (error) {
      // Built before discard(), which clears files_ and leaves `file` dangling.
      std::string message = "cannot write '" + file.final_path.string() + "': " + error.message();
      discard();
      throw PackError(message);
    }
  }
  // Forgets the finished files, or the destructor would delete them.
  files_.clear();
  committed_ = 0;
}
