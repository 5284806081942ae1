// Writes payload blocks: "QZX", one Zstandard frame holding the entry stream, 0x00, and the block
// length less 8 as a 64-bit little-endian value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pack_error.h"
#include "payload_format.h"

struct PayloadEntry {
  std::u16string name;           // relative, backslash-separated
  std::filesystem::path source;  // the file whose bytes the entry carries
};

struct CompressionSettings {
  int level = 19;
  bool long_distance_matching = true;
  unsigned window_log = payload_window_log;  // what the frame declares
  unsigned workers = 0;                      // 0: one per processor
};

// Called now and then with the bytes of the entry stream compressed so far and its total size.
using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

// Appends the entry-stream encoding of one name (UTF-16LE units and a zero unit).
void append_entry_name(std::string& stream, const std::u16string& name);
// Appends a 64-bit little-endian value.
void append_u64(std::string& stream, uint64_t value);

// Compresses the entries (in order, then the end marker) into a complete block written to `out`.
// Throws PackError when a source cannot be read or the output cannot be written.
void write_payload_block(const std::filesystem::path& out, const std::vector<PayloadEntry>& entries,
                         const CompressionSettings& settings, const ProgressCallback& progress);

// Builds a block around arbitrary entry-stream bytes (for crafted fixtures).
std::string make_payload_block(const std::string& entry_stream,
                               const CompressionSettings& settings);
