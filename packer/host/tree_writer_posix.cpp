#include <dirent.h>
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

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

struct TreeWriter::State {
  Descriptor parent;  // the root's parent, to remove a root this writer made
  std::string root_name;
  bool made_root = false;
  Descriptor root;
  Descriptor file;
  std::string shown;
  // What this writer made, as components below the root, in the order made.
  std::vector<std::pair<std::vector<std::string>, bool /* folder */>> made;
};

TreeWriter::TreeWriter(const fs::path& root, Root how) : state_(new State) {
  fs::path absolute = fs::absolute(root).lexically_normal();
  if (!absolute.has_filename()) {
    absolute = absolute.parent_path();
  }
  state_->root_name = absolute.filename().string();
  std::string shown = utf8_of(root);
  const char* verb = how == Root::create_new ? "cannot create '" : "cannot open '";
  state_->parent = Descriptor(open(absolute.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (state_->parent.get() < 0) {
    throw PackError(verb + shown + "': " + errno_text());
  }
  if (how == Root::create_new) {
    if (mkdirat(state_->parent.get(), state_->root_name.c_str(), 0777) != 0) {
      throw PackError(verb + shown + "': " + errno_text());
    }
    state_->made_root = true;
  }
  // O_NOFOLLOW: a link at the name, planted or given, is never entered.
  state_->root = Descriptor(openat(state_->parent.get(), state_->root_name.c_str(), folder_flags));
  if (state_->root.get() < 0) {
    std::string reason = errno == ELOOP || errno == ENOTDIR ? "not a folder, or a link" : errno_text();
    remove_made();
    throw PackError(verb + shown + "': " + reason);
  }
}

TreeWriter::~TreeWriter() = default;

bool TreeWriter::empty() const {
  DIR* listing = fdopendir(dup(state_->root.get()));
  if (listing == nullptr) {
    return false;
  }
  bool empty = true;
  while (dirent* item = readdir(listing)) {
    if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(listing);
  return empty;
}

void TreeWriter::create(const std::vector<std::string>& parts, const std::string& shown) {
  close();
  state_->shown = shown;
  Descriptor folder(dup(state_->root.get()));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (mkdirat(folder.get(), parts[i].c_str(), 0777) == 0) {
      state_->made.push_back({{parts.begin(), parts.begin() + static_cast<long>(i) + 1}, true});
    } else if (errno != EEXIST) {
      throw PackError("cannot create the folder of '" + shown + "': " + errno_text());
    }
    int next = openat(folder.get(), parts[i].c_str(), folder_flags);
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
  state_->made.push_back({parts, false});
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

void TreeWriter::remove_made() noexcept {
  state_->file.close_now();
  for (auto it = state_->made.rbegin(); it != state_->made.rend(); ++it) {
    const auto& [parts, folder] = *it;
    // The parent is reached again from the root, one folder at a time and never through a link:
    // a folder replaced meanwhile stops the walk, and what lies beyond it is not touched.
    Descriptor parent(dup(state_->root.get()));
    for (size_t i = 0; parent.get() >= 0 && i + 1 < parts.size(); ++i) {
      parent = Descriptor(openat(parent.get(), parts[i].c_str(), folder_flags));
    }
    if (parent.get() >= 0) {
      unlinkat(parent.get(), parts.back().c_str(), folder ? AT_REMOVEDIR : 0);
    }
  }
  state_->made.clear();
  if (state_->made_root && state_->parent.get() >= 0) {
    // Removes only an empty folder: a link or another folder put at the name stays.
    unlinkat(state_->parent.get(), state_->root_name.c_str(), AT_REMOVEDIR);
    state_->made_root = false;
  }
}
