// Writes files below one folder and nowhere else. The folder is held from the start: on POSIX
// systems everything is created relative to its descriptor, each folder on the way opened without
// following a link; on Windows each folder made or entered is held open without delete sharing,
// so that nothing on the way can be renamed or replaced by a link meanwhile. Every file is created
// new, and what was made is removed the same way, never through a link.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class TreeWriter {
 public:
  enum class Root {
    create_new,     // make the folder; anything already at its name is refused
    open_existing,  // an existing folder, not a link
  };

  // Makes or opens the folder `root` (its parent must exist) and holds it. Throws PackError
  // "cannot create '<root>': <reason>" or "cannot open '<root>': <reason>".
  TreeWriter(const std::filesystem::path& root, Root how);
  ~TreeWriter();
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;

  // Whether the held folder holds nothing.
  bool empty() const;

  // Closes the current file, then creates the file `parts` (its folders as needed) and makes it
  // the current one. Throws PackError naming `shown`.
  void create(const std::vector<std::string>& parts, const std::string& shown);

  // Appends to the current file. Throws PackError.
  void write(const char* data, size_t size);

  // Closes the current file, if any; a failed close (the last chance to see a write fail) throws.
  void close();

  // Removes every file and folder this writer made, the deepest first, and the root when it made
  // it; what someone else put there, or replaced, is left alone. Never throws.
  void remove_made() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
