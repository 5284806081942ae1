#include "payload/payload_inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "host/pack_error.h"
#include "host/utf16.h"
#include "image/entry_dll.h"
#include "image/launcher_image.h"
#include "payload/entry_names.h"
#include "payload_format.h"

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return strerror(errno); }

// A file descriptor closed when the object goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      close(fd_);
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
  // Closes now and reports whether the close succeeded (the last chance to see a write fail).
  bool close_now() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// The components of a checked entry name, as UTF-8.
std::vector<std::string> name_components(const std::u16string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t cut; (cut = name.find(u'\\', start)) != std::u16string::npos; start = cut + 1) {
    parts.push_back(utf16_to_utf8(name.substr(start, cut - start)));
  }
  parts.push_back(utf16_to_utf8(name.substr(start)));
  return parts;
}

// Opens the folder `parts[0..count)` below `root`, creating what is missing. Every step is taken
// relative to the folder before it and refuses a symbolic link, so a link that appears inside the
// tree cannot lead the writes elsewhere.
Descriptor open_folder(int root, const std::vector<std::string>& parts, size_t count,
                       const std::string& shown) {
  Descriptor folder(dup(root));
  for (size_t i = 0; i < count; ++i) {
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
  return folder;
}

}  // namespace

VerifiedPayload verify_payload_block(const std::string& block) {
  VerifiedPayload result;
  result.block_bytes = block.size();
  std::string first_bytes;
  walk_entries(
      block,
      [&](const std::u16string& name, uint64_t size) {
        result.entries.push_back({name, size});
        result.content_bytes += size;
      },
      [&](const char* data, size_t size) {
        if (result.entries.size() == 1) {
          first_bytes.append(data, size);
        }
      });
  ZSTD_frameHeader header{};
  result.checksum = ZSTD_getFrameHeader(&header, block.data() + payload_magic_size,
                                        block.size() - payload_magic_size) == 0 &&
                    header.checksumFlag != 0;
  if (result.entries.empty()) {
    throw PackError("the payload holds no files");
  }
  std::vector<std::u16string> names;
  for (const ListedEntry& entry : result.entries) {
    names.push_back(entry.name);
  }
  check_entry_names(names);
  std::string first = utf16_to_utf8(names.front());
  if (names.front().find(u'\\') != std::u16string::npos) {
    throw PackError("the entry '" + first + "' must lie directly in the application folder");
  }
  check_entry_dll_bytes(std::move(first_bytes), first);
  return result;
}

void write_payload_files(const std::string& block, const fs::path& directory) {
  Descriptor root(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    throw PackError("cannot open '" + directory.string() + "': " + errno_text());
  }
  std::optional<Descriptor> file;
  std::string shown;
  auto close_file = [&] {
    if (file && !file->close_now()) {
      throw PackError("cannot write '" + shown + "': " + errno_text());
    }
    file.reset();
  };
  walk_entries(
      block,
      [&](const std::u16string& name, uint64_t) {
        close_file();
        shown = utf16_to_utf8(name);
        if (auto problem = entry_name_problem(name)) {
          throw PackError("the file '" + shown + "' " + *problem);
        }
        std::vector<std::string> parts = name_components(name);
        Descriptor folder = open_folder(root.get(), parts, parts.size() - 1, shown);
        // O_EXCL: a file or link already there (a name given twice, or planted) is never opened.
        int fd = openat(folder.get(), parts.back().c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
          throw PackError("cannot create '" + shown + "': " + errno_text());
        }
        file.emplace(fd);
      },
      [&](const char* data, size_t size) {
        while (size > 0) {
          ssize_t written = write(file->get(), data, size);
          if (written < 0 && errno == EINTR) {
            continue;
          }
          if (written <= 0) {
            throw PackError("cannot write '" + shown + "': " + errno_text());
          }
          data += written;
          size -= static_cast<size_t>(written);
        }
      });
  close_file();
}

int verify_launcher(const fs::path& launcher) {
  VerifiedPayload payload = verify_payload_block(extract_payload_block(launcher.string()));
  for (const ListedEntry& entry : payload.entries) {
    printf("%12llu  %s\n", static_cast<unsigned long long>(entry.size),
           utf16_to_utf8(entry.name).c_str());
  }
  printf("%zu file%s, %llu bytes, packed into %llu bytes (%.2f:1); %s\n", payload.entries.size(),
         payload.entries.size() == 1 ? "" : "s",
         static_cast<unsigned long long>(payload.content_bytes),
         static_cast<unsigned long long>(payload.block_bytes),
         static_cast<double>(payload.content_bytes) / static_cast<double>(payload.block_bytes),
         payload.checksum ? "content checksum verified" : "no content checksum to verify");
  return 0;
}

int extract_launcher(const fs::path& launcher, const fs::path& directory) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(directory, error);
  bool existed = fs::exists(status);
  if (existed && !fs::is_directory(fs::status(directory, error))) {
    throw PackError("cannot extract into '" + directory.string() + "': it is not a folder");
  }
  if (existed) {
    bool empty = fs::is_empty(directory, error);
    if (error) {
      throw PackError("cannot read '" + directory.string() + "': " + error.message());
    }
    if (!empty) {
      throw PackError("cannot extract into '" + directory.string() + "': it is not empty");
    }
  }
  std::string block = extract_payload_block(launcher.string());
  verify_payload_block(block);
  if (!existed) {
    fs::create_directories(directory, error);
    if (error || !fs::is_directory(directory)) {
      throw PackError("cannot create '" + directory.string() + "': " + error.message());
    }
  }
  try {
    write_payload_files(block, directory);
  } catch (const PackError&) {
    // The folder was empty or new: everything in it now is this extraction's.
    if (!existed) {
      fs::remove_all(directory, error);
    } else {
      for (const fs::directory_entry& item : fs::directory_iterator(directory, error)) {
        fs::remove_all(item.path(), error);
      }
    }
    throw;
  }
  return 0;
}
