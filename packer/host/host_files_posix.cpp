#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/host_files.h"
#include "host/pack_error.h"
#include "host/text_paths.h"

namespace fs = std::filesystem;

std::string last_error_text() { return strerror(errno); }

std::string read_regular_file(const fs::path& path, const std::string& what) {
  std::string shown = "cannot read " + what + " '" + utf8_of(path) + "': ";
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
  bytes.reserve(static_cast<size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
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
  if (stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return FileIdentity{status.st_dev, status.st_ino};
}

FileIdentity readable_file_identity(const fs::path& path, const std::string& shown) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    throw PackError("cannot read '" + shown + "': " + strerror(errno));
  }
  struct stat file = {};
  fstat(fd, &file);
  close(fd);
  return FileIdentity{file.st_dev, file.st_ino};
}

bool is_link(const fs::path& path) {
  struct stat status = {};
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

OutputFile create_new_file(const fs::path& path) {
  // O_EXCL with O_CREAT also refuses a link at the name, even one that leads nowhere.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (file == nullptr) {
    std::string reason = strerror(errno);
    if (fd >= 0) {
      close(fd);
    }
    throw PackError("cannot write '" + utf8_of(path) + "': " + reason);
  }
  return OutputFile(file);
}

bool seek_output(FILE* file, uint64_t offset) {
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::optional<std::string> folder_write_problem(const fs::path& dir) {
  if (access(dir.c_str(), W_OK) != 0) {
    return std::string(strerror(errno));
  }
  return std::nullopt;
}

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }
