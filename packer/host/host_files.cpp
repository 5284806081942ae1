// The parts of the host's file access that are the same on every host, built on its primitives.
#include "host/host_files.h"

#include <cstring>

#include "host/pack_error.h"

void InputFile::read_at(uint64_t offset, void* data, size_t count) {
  auto* out = static_cast<char*>(data);
  while (count > 0) {
    size_t got = read_some_at(offset, out, count);
    if (got == 0) {
      fail("it ends at byte " + std::to_string(offset));
    }
    out += got;
    offset += got;
    count -= got;
  }
}

size_t InputFile::read(void* data, size_t count) {
  size_t got = read_some_at(position_, data, count);
  position_ += got;
  return got;
}

void InputFile::fail(const std::string& reason) const { throw PackError(failure_ + reason); }

std::string read_regular_file(const std::filesystem::path& path, const std::string& what) {
  InputFile file(path, what);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(file.size()));
  char buffer[1 << 16];
  while (size_t got = file.read(buffer, sizeof buffer)) {
    bytes.append(buffer, got);
  }
  return bytes;
}

void ByteSource::read(uint64_t at, void* data, size_t count) const {
  if (bytes_ != nullptr) {
    memcpy(data, bytes_->data() + at, count);
  } else {
    file_->read_at(offset_ + at, data, count);
  }
}
