// Writes payload blocks: "QZX", one Zstandard frame holding the entry stream, 0x00, and the block
// length less 8 as a 64-bit little-endian value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/host_files.h"
#include "host/pack_error.h"
#include "payload_format.h"

struct PayloadEntry {
  std::u16string name;           // relative, backslash-separated
  std::filesystem::path source;  // the file whose bytes the entry carries
};

struct CompressionSettings {
  int level = 19;
  bool long_distance_matching = true;
  // What the frame declares; 0: the smallest that holds the whole content (fitted_window_log).
  unsigned window_log = 0;
  unsigned workers = 0;  // 0: as compressor_layout chooses
  // zstd's content checksum, which the launcher verifies before it starts the application: a
  // damaged byte in a stored block would otherwise decode without complaint.
  bool checksum = true;
};

// How the compressor splits a frame into jobs for its workers.
struct CompressorLayout {
  uint64_t job_size = 0;  // bytes of input per job; shapes the frame
  unsigned workers = 0;   // at least 1; changes no byte of the frame
};

// The layout for a frame of 2^`window_log` bytes of window:
//   takes: the settings, the processors and the memory the pack may use (either 0 when unknown);
//   gives: a job size that follows the level, window and options alone, so that packs repeat on
//          any machine; the settings' workers if set, else as many as keep packing within zstd's
//          single-thread estimate plus 64 MiB at the levels where that costs no speed, or within a
//          quarter of that memory where each worker's match tables cost more, at least 1
//          and at most one per processor;
//   fails: PackError when there is no memory to ask zstd for its estimate.
CompressorLayout compressor_layout(const CompressionSettings& settings, unsigned window_log,
                                   unsigned cores, uint64_t usable_memory);

// The window for `content_size` bytes of entry stream: the smallest power of two that holds them
// all, at least 2^10 (zstd's smallest) and at most 2^27 (the launcher's largest), as a log.
unsigned fitted_window_log(uint64_t content_size);

// The largest payload block a launcher can carry: the executable image must stay under 2 GiB, the
// reach of the 32-bit offsets through which x86-64 code addresses its data (the linker refuses a
// larger one), and the launcher's own code, data and resources take the rest, with a margin.
inline constexpr uint64_t max_payload_block_size = (uint64_t{2} << 30) - (uint64_t{16} << 20);

// Throws PackError naming the limit unless a block compressing `content_size` bytes of entry
// stream surely fits max_payload_block_size, however badly the content compresses.
void check_payload_fits(uint64_t content_size);

// Called now and then with the bytes of the entry stream compressed so far and its total size.
using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

// Appends the entry-stream encoding of one name (UTF-16LE units and a zero unit).
void append_entry_name(std::string& stream, const std::u16string& name);
// Appends a 64-bit little-endian value.
void append_u64(std::string& stream, uint64_t value);

// Compresses the entries into one payload block, streamed: memory does not grow with the files.
//   takes: the entries in order (each source opened once, up front, its size then being the
//          entry's), the settings, and a progress callback (may be null);
//   gives: the block's bytes, in order, to `sink` (the end marker after the last entry); returns
//          the block's size;
//   fails: PackError when the block might not fit a launcher (before anything is compressed), a
//          source cannot be read or reads longer or shorter than its size when opened ("... it
//          grew while it was packed", naming it), or the sink throws; Interrupted on a stop
//          signal.
uint64_t write_payload_block(const ByteSink& sink, const std::vector<PayloadEntry>& entries,
                             const CompressionSettings& settings, const ProgressCallback& progress);

// The same into `out`, a new file (see create_new_file); fails also when it cannot be written.
void write_payload_block(const std::filesystem::path& out, const std::vector<PayloadEntry>& entries,
                         const CompressionSettings& settings, const ProgressCallback& progress);

// Builds a block around arbitrary entry-stream bytes (for crafted fixtures), with the window the
// settings name or, by default, the one talven-pack would choose for them.
std::string make_payload_block(const std::string& entry_stream,
                               const CompressionSettings& settings);
