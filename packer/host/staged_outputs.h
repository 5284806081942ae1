// Output files that appear whole or not at all: each is written under a temporary name beside its
// final path and renamed into place by commit(); whatever was not committed is removed, and a file
// that an output replaces is put back if the commit fails.
#pragma once

#include <filesystem>
#include <vector>

class StagedOutputs {
 public:
  StagedOutputs() = default;
  ~StagedOutputs();
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;

  // Checks that `path` can be written (its folder exists and is writable; it is new or a regular
  // file, not a folder, link, device or pipe; it is not staged already) and gives the temporary
  // path to write it under. Throws PackError.
  std::filesystem::path stage(const std::filesystem::path& path);

  // The final paths staged so far.
  std::vector<std::filesystem::path> final_paths() const;

  // Renames the staged files into place in the order they were staged, stop signals held back
  // meanwhile. On a failure, puts back the files that were there before (or removes the new ones
  // where there were none), removes the rest, and throws PackError.
  void commit();

 private:
  enum class Step {
    staged,      // written, or being written, under the partial name
    linked,      // the file it replaces has a second name, the backup
    moved_away,  // the file it replaces was renamed to the backup (no hard links there)
    placed,      // renamed into place; the file it replaced, if any, is the backup
  };
  struct File {
    std::filesystem::path final_path;
    std::filesystem::path partial;
    std::filesystem::path backup;  // the file it replaces, kept until every file is in place
    Step step = Step::staged;
    bool replaces = false;  // a file was there before
  };
  // Undoes every step taken and removes the partial files; gives a note on what could not be put
  // back where it was, for the message.
  std::string discard();

  std::vector<File> files_;
};
