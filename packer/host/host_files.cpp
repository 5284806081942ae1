/*
 * Reads a whole file through one descriptor and identifies files by device and inode, which hard
 * links share. The type check uses the open descriptor, not the path, so the file checked is the
 * file read.
 */
#include "host/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/pack_error.h"

namespace fs = std::filesystem;

std::string read_regular_file(const fs::path& path, const std::string& what) {
  std::string shown = "cannot read " + what + " '" + path.string() + "': ";
  // Without O_NONBLOCK, opening a pipe waits for a writer that may never come.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw PackError(shown + strerror(errno));
  }
  struct stat status = {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    throw PackError(shown + (S_ISDIR(status.st_mode) ? "it is a folder" : "not a regular file"));
  }
  std::string bytes;
  // The size is only a hint: the loop reads until read returns 0, even if the file grows or
  // shrinks meanwhile.
  bytes.reserve(static_cast<size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      int error = errno;
      close(fd);
      throw PackError(shown + strerror(error));
    }
    if (got == 0) {
      break;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return bytes;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat status = {};
  // Any stat failure gives nullopt, not just a missing file.
  if (stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return FileIdentity{status.st_dev, status.st_ino};
}
