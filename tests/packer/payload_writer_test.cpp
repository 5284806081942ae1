// The blocks the packer writes, decoded with libzstd on its own and parsed byte by byte.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include "payload/payload_writer.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <functional>

#include "payload_format.h"
#include "support.h"

namespace {

struct DecodedEntry {
  std::u16string name;
  std::string data;
  bool operator==(const DecodedEntry&) const = default;
};

uint64_t u64_at(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

// Checks the block's layout and frame header and gives the frame's whole content.
std::string open_block(const std::string& block) {
  EXPECT_GE(block.size(), 12u + 4u);
  EXPECT_EQ(block.substr(0, 3), "QZX");
  EXPECT_EQ(block[block.size() - 9], '\0');
  EXPECT_EQ(u64_at(block, block.size() - 8), block.size() - 8);

  const char* frame = block.data() + 3;
  size_t frame_size = block.size() - 12;
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame, block.size() - 3), frame_size)
      << "exactly one frame, then the zero byte and the length";
  ZSTD_frameHeader header{};
  EXPECT_EQ(ZSTD_getFrameHeader(&header, frame, frame_size), 0u);
  EXPECT_EQ(header.frameType, ZSTD_frame);
  EXPECT_LE(header.windowSize, uint64_t{1} << 27) << "more than the launcher accepts";
  EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(header.checksumFlag, 1u) << "the launcher verifies the content checksum";
  EXPECT_EQ(header.dictID, 0u);

  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::string content;
  std::vector<char> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input = {frame, frame_size, 0};
  size_t result = 1;
  while (result != 0) {
    ZSTD_outBuffer output = {buffer.data(), buffer.size(), 0};
    result = ZSTD_decompressStream(context.get(), &output, &input);
    if (ZSTD_isError(result)) {
      ADD_FAILURE() << ZSTD_getErrorName(result);
      return content;
    }
    content.append(buffer.data(), output.pos);
    if (output.pos == 0 && input.pos == input.size && result != 0) {
      ADD_FAILURE() << "the frame is cut short";
      return content;
    }
  }
  // The window holds the whole content (up to the launcher's largest), and is no larger than it
  // needs to be.
  EXPECT_TRUE(header.windowSize >= content.size() || header.windowSize == uint64_t{1} << 27)
      << header.windowSize << " for " << content.size();
  EXPECT_TRUE(header.windowSize / 2 < content.size() || header.windowSize == 1024)
      << header.windowSize << " for " << content.size();
  return content;
}

// Parses an entry stream; every byte must belong to an entry or the end marker.
std::vector<DecodedEntry> parse_stream(const std::string& stream) {
  std::vector<DecodedEntry> entries;
  size_t at = 0;
  for (;;) {
    std::u16string name;
    for (;; at += 2) {
      if (at + 2 > stream.size()) {
        ADD_FAILURE() << "the stream ends inside a name";
        return entries;
      }
      char16_t unit = static_cast<char16_t>(static_cast<uint8_t>(stream[at]) |
                                            static_cast<uint8_t>(stream[at + 1]) << 8);
      if (unit == 0) {
        at += 2;
        break;
      }
      name.push_back(unit);
    }
    if (name.empty()) {
      EXPECT_EQ(at, stream.size()) << "bytes after the end marker";
      return entries;
    }
    if (at + 8 > stream.size() || u64_at(stream, at) > stream.size() - at - 8) {
      ADD_FAILURE() << "the stream ends inside an entry";
      return entries;
    }
    uint64_t size = u64_at(stream, at);
    entries.push_back({name, stream.substr(at + 8, size)});
    at += 8 + size;
  }
}

class PayloadWriter : public testing::TestWithParam<int> {};

TEST_P(PayloadWriter, RoundTripsEntriesInOrder) {
  ScratchDirectory scratch;
  std::string big;
  for (int i = 0; big.size() < 700000; ++i) {  // spans several decoder output buffers
    big += std::to_string(i * 7919 % 100003) + (i % 13 == 0 ? "\n" : " ");
  }
  std::string binary;
  for (int i = 0; i < 256 * 4; ++i) {
    binary.push_back(static_cast<char>(i * 31));
  }
  const std::vector<DecodedEntry> files = {{u"app.dll", binary},
                                           {u"data\\empty.txt", ""},
                                           {u"data\\big.txt", big},
                                           {u"\u00e9t\u00e9\\\U0001F600.txt", "x"}};
  std::vector<PayloadEntry> entries;
  for (size_t i = 0; i < files.size(); ++i) {
    fs::path source = scratch.path() / std::to_string(i);
    write_bytes(source, files[i].data);
    entries.push_back({files[i].name, source});
  }
  CompressionSettings settings;
  settings.level = GetParam();
  std::vector<uint64_t> progress;
  write_payload_block(scratch.path() / "block.bin", entries, settings,
                      [&](uint64_t done, uint64_t total) {
                        EXPECT_LE(done, total);
                        progress.push_back(done);
                      });

  EXPECT_EQ(parse_stream(open_block(read_bytes(scratch.path() / "block.bin"))), files);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  uint64_t stream_size = 2;
  for (const DecodedEntry& file : files) {
    stream_size += 2 * (file.name.size() + 1) + 8 + file.data.size();
  }
  EXPECT_EQ(progress.back(), stream_size);
}

INSTANTIATE_TEST_SUITE_P(Levels, PayloadWriter, testing::Values(1, 19));

TEST(PayloadWriter, WrapsAnyEntryStream) {
  // One file named a\b holding "hi", then the end marker.
  const std::string stream("a\0\\\0b\0\0\0\x02\0\0\0\0\0\0\0hi\0\0", 20);
  std::string block = make_payload_block(stream, CompressionSettings{});
  EXPECT_EQ(open_block(block), stream);
  // A stream that is not well-formed goes in as it is.
  EXPECT_EQ(open_block(make_payload_block("\x01", CompressionSettings{})), "\x01");
}

uint64_t window_of(const std::string& block) {
  ZSTD_frameHeader header{};
  EXPECT_EQ(ZSTD_getFrameHeader(&header, block.data() + 3, block.size() - 3), 0u);
  return header.windowSize;
}

// Random bytes, twice: only a window that reaches back over the first half finds the second.
std::string twice_random(size_t half) {
  std::string bytes(half, '\0');
  uint64_t state = half;
  for (char& c : bytes) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(state >> 56);
  }
  return bytes + bytes;
}

TEST(PayloadWriter, DeclaresTheSmallestWindowThatHoldsTheContent) {
  const std::pair<size_t, uint64_t> cases[] = {
      {0, 1024},
      {1000, 1024},
      {1024, 1024},
      {1025, 2048},
      {700000, 1 << 20},
      {1 << 20, 1 << 20},
      {(1 << 20) + 1, 2 << 20},
      {(size_t{1} << 27) - 1, size_t{1} << 27},
      {(size_t{1} << 27) + 1, size_t{1} << 27},  // more than the launcher's largest window
  };
  CompressionSettings fast;
  fast.level = 1;
  for (const auto& [size, window] : cases) {
    EXPECT_EQ(window_of(make_payload_block(std::string(size, 'x'), fast)), window) << size;
  }
  // Through the writer of application folders, whose content counts the names and sizes too.
  ScratchDirectory scratch;
  const std::pair<size_t, uint64_t> files[] = {{0, 1024}, {1000, 2048}, {3 << 20, 4 << 20}};
  for (const auto& [size, window] : files) {
    write_bytes(scratch.path() / "app.dll", std::string(size, 'y'));
    fs::remove(scratch.path() / "block.bin");
    write_payload_block(scratch.path() / "block.bin", {{u"app.dll", scratch.path() / "app.dll"}},
                        fast, nullptr);
    // "app.dll" and its zero unit, the size, the end marker: 26 bytes around the file's own.
    EXPECT_EQ(window_of(read_bytes(scratch.path() / "block.bin")), window) << size;
  }
}

// A window that fits the content compresses as well as the largest: it still reaches every byte.
TEST(PayloadWriter, CompressesAsWellWithTheFittedWindow) {
  const std::pair<size_t, int> cases[] = {
      {3000, 3}, {3000, 19}, {600000, 3}, {600000, 19}, {3 << 20, 3}};
  for (const auto& [half, level] : cases) {
    std::string stream = twice_random(half);
    {
      CompressionSettings fitted, largest;
      fitted.level = largest.level = level;
      largest.window_log = 27;
      size_t fitted_size = make_payload_block(stream, fitted).size();
      size_t largest_size = make_payload_block(stream, largest).size();
      EXPECT_LT(fitted_size, half + half / 50) << half << " at level " << level;
      EXPECT_LE(fitted_size, largest_size + largest_size / 1000 + 16)
          << half << " at level " << level;
    }
  }
}

TEST(PayloadWriter, RefusesWhatMightNotFitALauncherBeforeCompressing) {
  EXPECT_NO_THROW(check_payload_fits(1 << 20));
  EXPECT_NO_THROW(check_payload_fits((uint64_t{2} << 30) - (uint64_t{32} << 20)));
  for (uint64_t size :
       {max_payload_block_size - 1, uint64_t{2} << 30, uint64_t{5} << 30, UINT64_MAX}) {
    try {
      check_payload_fits(size);
      ADD_FAILURE() << size << " was accepted";
    } catch (const PackError& error) {
      EXPECT_NE(std::string(error.what()).find("must stay under 2 GiB"), std::string::npos)
          << error.what();
    }
  }
  // The writer checks before it writes anything: a file of 3 GiB that takes no disk space.
  ScratchDirectory scratch;
  write_bytes(scratch.path() / "app.dll", "");
  fs::resize_file(scratch.path() / "app.dll", uint64_t{3} << 30);
  EXPECT_THROW(write_payload_block(scratch.path() / "block.bin",
                                   {{u"app.dll", scratch.path() / "app.dll"}}, {}, nullptr),
               PackError);
  EXPECT_FALSE(fs::exists(scratch.path() / "block.bin"));
}

TEST(PayloadWriter, RefusesASourceThatCannotBeRead) {
  ScratchDirectory scratch;
  std::vector<PayloadEntry> entries = {{u"gone.dll", scratch.path() / "gone.dll"}};
  EXPECT_THROW(write_payload_block(scratch.path() / "block.bin", entries, {}, nullptr), PackError);
}

}  // namespace

// A file whose length is not what its entry says by the time it is read: refused with one line
// naming it, never packed cut short or padded. The block's first bytes go out after the sizes are
// taken and before any file is opened, so the sink changes the file in that window; the kernel's
// own files state sizes that their reads do not keep (a status file says 0, a sysfs one 4096).
TEST(PayloadWriter, RefusesAFileThatChangesWhileItIsPacked) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& scratch)> file;
    std::function<void(const fs::path& file)> change;  // run at the block's first bytes; or null
    const char* said;
    uint64_t kernel_size = 0;  // a kernel file's stated size, without which the case is moot
  };
  const Case cases[] = {
      {"grows",
       [](const fs::path& dir) {
         write_bytes(dir / "data.bin", std::string(3000, 'a'));
         return dir / "data.bin";
       },
       [](const fs::path& file) { fs::resize_file(file, 5000); },
       "it grew while it was packed, beyond the 3000 bytes it had"},
      {"shrinks",
       [](const fs::path& dir) {
         write_bytes(dir / "data.bin", std::string(3000, 'a'));
         return dir / "data.bin";
       },
       [](const fs::path& file) { fs::resize_file(file, 1000); },
       "it shrank while it was packed, from 3000 to 1000 bytes"},
      {"reads_longer_than_its_size", [](const fs::path&) { return fs::path("/proc/self/status"); },
       nullptr, "it grew while it was packed, beyond the 0 bytes it had", 0},
      {"reads_shorter_than_its_size",
       [](const fs::path&) { return fs::path("/sys/devices/system/cpu/online"); }, nullptr,
       "it shrank while it was packed, from 4096 to ", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    fs::path file = c.file(scratch.path());
    std::error_code error;
    if (!c.change && (fs::file_size(file, error) != c.kernel_size || error)) {
      continue;  // no such kernel file on this host
    }
    write_bytes(scratch.path() / "app.dll", "dll");
    std::vector<PayloadEntry> entries = {{u"app.dll", scratch.path() / "app.dll"},
                                         {u"data.bin", file}};
    bool changed = false;
    try {
      write_payload_block(
          [&](const char*, size_t) {
            if (c.change && !changed) {
              c.change(file);
            }
            changed = true;
          },
          entries, {}, nullptr);
      ADD_FAILURE() << "packed";
    } catch (const PackError& error) {
      EXPECT_EQ(std::string(error.what())
                    .rfind("cannot read the file '" + file.string() + "': " + c.said, 0),
                0u)
          << error.what();
    }
  }
}

// The job size shapes the frame, so it must follow the level, window and options alone; the number
// of workers, which changes no byte, may follow the machine but must never fall to 0 (zstd's
// single-thread mode, whose frames differ) nor pass the processors.
TEST(CompressorLayout, JobsFollowTheSettingsAloneAndWorkersStayInRange) {
  struct Machine {
    unsigned cores;
    uint64_t memory;
  };
  const Machine machines[] = {
      {0, 0},                      // neither known
      {1, uint64_t{64} << 20},     // far less memory than one worker of the strongest levels
      {2, uint64_t{4} << 30},      //
      {64, uint64_t{1} << 40},     // many cores, memory to spare
      {256, uint64_t{512} << 20},  // many cores, little memory
  };
  for (bool long_distance_matching : {true, false}) {
    for (unsigned window_log : {17u, 27u}) {
      for (int level = 1; level <= 22; ++level) {
        CompressionSettings settings;
        settings.level = level;
        settings.long_distance_matching = long_distance_matching;
        SCOPED_TRACE("level " + std::to_string(level) + ", window 2^" + std::to_string(window_log) +
                     (long_distance_matching ? ", LDM" : ""));
        uint64_t job = compressor_layout(settings, window_log, 8, uint64_t{16} << 30).job_size;
        EXPECT_GE(job, uint64_t{512} << 10) << "zstd's smallest job";
        for (const Machine& machine : machines) {
          CompressorLayout layout =
              compressor_layout(settings, window_log, machine.cores, machine.memory);
          EXPECT_EQ(layout.job_size, job) << machine.cores << " cores";
          EXPECT_GE(layout.workers, 1u) << machine.cores << " cores";
          EXPECT_LE(layout.workers, machine.cores < 1 ? 1 : machine.cores);
        }
        settings.workers = 3;
        EXPECT_EQ(compressor_layout(settings, window_log, 64, uint64_t{1} << 40).workers, 3u)
            << "workers the settings name";
      }
    }
  }
}

// Where packing is bound by reading and writing, more workers only take memory: a machine with
// many cores and memory to spare still packs the fast levels on a few, within zstd's single-thread
// estimate plus 64 MiB; the strongest level takes every core the memory allows.
TEST(CompressorLayout, FastLevelsKeepToAFewWorkersTheStrongestTakeTheCores) {
  CompressionSettings settings;
  for (int level : {1, 3}) {
    settings.level = level;
    unsigned workers = compressor_layout(settings, 27, 64, uint64_t{1} << 40).workers;
    EXPECT_GE(workers, 2u) << "level " << level;
    EXPECT_LE(workers, 8u) << "level " << level;
  }
  settings.level = 19;
  EXPECT_EQ(compressor_layout(settings, 27, 64, uint64_t{1} << 40).workers, 64u);
  // A quarter of 2 GiB, less the single-thread stream, holds a few level-19 workers, not 16.
  unsigned few = compressor_layout(settings, 27, 16, uint64_t{2} << 30).workers;
  EXPECT_GE(few, 1u);
  EXPECT_LT(few, 16u);
}
