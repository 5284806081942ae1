#include "host/staged_outputs.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "host/host_files.h"
#include "host/interrupts.h"
#include "host/pack_error.h"
#include "host/text_paths.h"
#include "payload/payload_writer.h"

namespace fs = std::filesystem;

namespace {

// Nothing at the name, or a regular file; never a folder, link, device or pipe.
bool is_missing_or_regular(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  return !fs::exists(status) || fs::is_regular_file(status);
}

}  // namespace

StagedOutputs::~StagedOutputs() { discard(); }

std::string StagedOutputs::discard() {
  std::string kept;
  std::error_code ignored;
  for (File& file : files_) {
    fs::remove(file.partial, ignored);
    if (file.step == Step::linked) {
      fs::remove(file.backup, ignored);  // the original never left its place
    } else if (file.step == Step::placed && !file.replaces) {
      fs::remove(file.final_path, ignored);
    } else if (file.step != Step::staged) {
      std::error_code error;
      fs::rename(file.backup, file.final_path, error);
      if (error) {
        kept += "; the previous '" + utf8_of(file.final_path) + "' is kept as '" +
                utf8_of(file.backup) + "'";
      }
    }
  }
  files_.clear();
  return kept;
}

fs::path StagedOutputs::stage(const fs::path& path) {
  std::string shown = "cannot write '" + utf8_of(path) + "': ";
  fs::path final_path = fs::absolute(path).lexically_normal();
  fs::path dir = final_path.parent_path();
  std::error_code error;
  if (!fs::is_directory(dir, error)) {
    throw PackError(shown + "no folder '" + utf8_of(dir) + "'");
  }
  if (fs::is_directory(final_path, error)) {
    throw PackError(shown + "it is a folder");
  }
  // The new file replaces whatever has the name, so only a regular file may: never a device
  // (as root, /dev/null would be replaced), a pipe, or a link (which would be replaced, not the
  // file it leads to).
  if (!is_missing_or_regular(final_path)) {
    throw PackError(shown + "it exists and is not a regular file");
  }
  if (auto problem = folder_write_problem(dir)) {
    throw PackError(shown + *problem);
  }
  for (const File& file : files_) {
    if (file.final_path == final_path) {
      throw PackError(shown + "it is named twice");
    }
  }
  // The process id keeps two packs into one folder from writing the same temporary file.
  std::string pid = std::to_string(current_process_id());
  fs::path partial = final_path, backup = final_path;
  partial += ".partial-" + pid;
  backup += ".previous-" + pid;
  files_.push_back({final_path, partial, backup});
  return partial;
}

std::vector<fs::path> StagedOutputs::final_paths() const {
  std::vector<fs::path> paths;
  for (const File& file : files_) {
    paths.push_back(file.final_path);
  }
  return paths;
}

void StagedOutputs::commit() {
  InterruptsHeld held;
  check_interrupted();  // a signal that came before they were held
  for (File& file : files_) {
    std::error_code error;
    std::string message = "cannot write '" + utf8_of(file.final_path) + "': ";
    file.replaces = fs::exists(fs::symlink_status(file.final_path, error));
    if (!is_missing_or_regular(file.final_path)) {  // it changed since it was staged
      throw PackError(message + "it exists and is not a regular file" + discard());
    }
    if (file.replaces) {
      // A second name for the file being replaced; it stays in place until the rename.
      fs::remove(file.backup, error);
      fs::create_hard_link(file.final_path, file.backup, error);
      if (!error) {
        file.step = Step::linked;
      } else {
        // A file system without hard links: move it aside for the moment of the rename.
        fs::rename(file.final_path, file.backup, error);
        if (error) {
          throw PackError(message + "cannot keep the previous file: " + error.message() +
                          discard());
        }
        file.step = Step::moved_away;
      }
    }
    fs::rename(file.partial, file.final_path, error);
    if (error) {
      throw PackError(message + error.message() + discard());
    }
    file.step = Step::placed;
  }
  std::error_code ignored;
  for (const File& file : files_) {
    if (file.replaces) {
      fs::remove(file.backup, ignored);
    }
  }
  files_.clear();
}
