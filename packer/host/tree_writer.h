// Writes files below one folder and nowhere else: every folder on the way is opened relative to
// the one before it (on Windows: checked as it is opened) and refused when it is a link, and every
// file is created new, so that a link inside the tree cannot lead a write elsewhere.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class TreeWriter {
 public:
  // Opens the folder `root`, which must exist. Throws PackError "cannot open '<root>': <reason>".
  explicit TreeWriter(const std::filesystem::path& root);
  ~TreeWriter();
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // Closes the current file, then creates the file `parts` (its folders as needed) and makes it
  // the current one. Throws PackError naming `shown`.
  void create(const std::vector<std::string>& parts, const std::string& shown);

  // Appends to the current file. Throws PackError.
  void write(const char* data, size_t size);

  // Closes the current file, if any; a failed close (the last chance to see a write fail) throws.
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
