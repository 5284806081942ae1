// SHA-256 (FIPS 180-4), for the payload digest that names a cache-mode launcher's folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

class Sha256 {
 public:
  Sha256();
  // Adds `size` more bytes of the message.
  void update(const void* data, size_t size);
  // The digest of everything added; the object must not be used afterwards.
  std::array<uint8_t, 32> finish();

 private:
  void compress(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> pending_;
  size_t pending_size_ = 0;
  uint64_t total_bytes_ = 0;
};

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::array<uint8_t, 32>& digest);

// The lower-case hexadecimal digest of a file's bytes, read in pieces; throws PackError as
// InputFile does when it cannot be read.
std::string sha256_hex_of_file(const std::filesystem::path& path);
