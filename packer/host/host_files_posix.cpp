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

InputFile::InputFile(const fs::path& path, const std::string& what)
    : failure_("cannot read " + what + " '" + utf8_of(path) + "': ") {
  // Without O_NONBLOCK, opening a pipe waits for a writer that may never come.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fail(strerror(errno));
  }
  struct stat status = {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    fail(S_ISDIR(status.st_mode) ? "it is a folder" : "not a regular file");
  }
  handle_ = fd;
  size_ = static_cast<uint64_t>(status.st_size);
}

InputFile::~InputFile() { close(static_cast<int>(handle_)); }

size_t InputFile::read_some_at(uint64_t offset, void* data, size_t count) {
  auto* out = static_cast<char*>(data);
  size_t done = 0;
  while (done < count) {
    ssize_t got = pread(static_cast<int>(handle_), out + done, count - done,
                        static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      fail(strerror(errno));
    }
    if (got == 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat status = {};
  if (stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  // Inode numbers repeat between file systems, so the device belongs to the identity. stat follows
  // links: a link and its target compare equal.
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
    // fdopen takes the descriptor over only when it succeeds; otherwise it is still closed here,
    // after the reason is copied.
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
