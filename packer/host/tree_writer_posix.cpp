#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/pack_error.h"
#include "host/text_paths.h"
#include "host/tree_writer.h"

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return strerror(errno); }

// A file descriptor closed when the object goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close_now() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

struct TreeWriter::State {
  Descriptor root;
  Descriptor file;
  std::string shown;
};

TreeWriter::TreeWriter(const fs::path& root) : state_(new State) {
  state_->root = Descriptor(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (state_->root.get() < 0) {
    throw PackError("cannot open '" + utf8_of(root) + "': " + errno_text());
  }
}

TreeWriter::~TreeWriter() = default;

void TreeWriter::create(const std::vector<std::string>& parts, const std::string& shown) {
  close();
  state_->shown = shown;
  Descriptor folder(dup(state_->root.get()));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (mkdirat(folder.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
      throw PackError("cannot create the folder of '" + shown + "': " + errno_text());
    }
    int next =
        openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      throw PackError("cannot create the folder of '" + shown + "': " + errno_text() +
                      (errno == ELOOP || errno == ENOTDIR ? " (not a folder, or a link)" : ""));
    }
    folder = Descriptor(next);
  }
  // O_EXCL: a file or link already there (a name given twice, or planted) is never opened.
  int fd = openat(folder.get(), parts.back().c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw PackError("cannot create '" + shown + "': " + errno_text());
  }
  state_->file = Descriptor(fd);
}

void TreeWriter::write(const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(state_->file.get(), data, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      throw PackError("cannot write '" + state_->shown + "': " + errno_text());
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void TreeWriter::close() {
  if (!state_->file.close_now()) {
    throw PackError("cannot write '" + state_->shown + "': " + errno_text());
  }
}
