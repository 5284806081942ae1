// Output files that appear whole or not at all: each is written under a temporary name beside its
// final path and renamed into place by commit(); whatever was not committed is removed.
#pragma once

#include <filesystem>
#include <vector>

class StagedOutputs {
 public:
  StagedOutputs() = default;
  ~StagedOutputs();
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;

  // Checks that `path` can be written (its folder exists and is writable, it is not a folder, it
  // is not staged already) and gives the temporary path to write it under. Throws PackError.
  std::filesystem::path stage(const std::filesystem::path& path);

  // Renames the staged files into place in the order they were staged. On a failure, removes the
  // ones already renamed and the rest, and throws PackError.
  void commit();

 private:
  struct File {
    std::filesystem::path final_path;
    std::filesystem::path partial;
  };
  // Removes the files renamed so far and the partial ones.
  void discard();

  std::vector<File> files_;
  size_t committed_ = 0;
};
