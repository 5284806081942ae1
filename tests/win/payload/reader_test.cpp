// The stream reader over blocks that the packer's writer produced, in this process: the same bytes
// however the reads are split, fields that straddle two decodes, frame content after the end
// marker and trailers that it never looks at, the frame's end confirmed after the end marker with
// or without a content checksum. Then, each in a process of its own, what ends the
// process: failed allocations, a bad magic, and a zero-byte read that must not decode.
#include "payload/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "files.h"
#include "payload_format.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"

namespace {

constexpr uint64_t output_buffer_size = 131072;

// Blocks in payload\good\, each NAME.qzx with NAME.entries: the bytes it must deliver, up to and
// including the end marker. All but after_marker end their frame at the end marker; the
// *_no_checksum ones are framed as launchers were before the frame carried a content checksum.
const std::vector<std::string> good_blocks = {
    "example",          "end_marker_only", "mixed",
    "straddle",         "after_marker",    "example_no_checksum",
    "mixed_no_checksum"};

std::string good_file(const std::string& name, const char* extension) {
  return read_file(fixture_path(L"payload\\good\\" + widen(name + extension)));
}

// One pass of the reader over a block in memory, which must outlive the pass.
class ReaderPass {
 public:
  explicit ReaderPass(const std::string& block) : saved_(payload_block) {
    payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
    payload_open();
  }
  ~ReaderPass() {
    payload_close();
    payload_block = saved_;
  }
  ReaderPass(const ReaderPass&) = delete;
  ReaderPass& operator=(const ReaderPass&) = delete;

 private:
  PayloadBlock saved_;
};

// Compares megabytes without printing them: says where they first differ.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) {
    return testing::AssertionSuccess();
  }
  size_t common = std::min(actual.size(), expected.size());
  size_t at = std::mismatch(actual.begin(), actual.begin() + common, expected.begin()).first -
              actual.begin();
  return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                     << " were expected; the first difference is at byte " << at;
}

// Reads as the launcher does: names a unit at a time, the 64-bit size, the data in 32 KiB pieces,
// up to and including the end marker. Gives every byte read.
std::string read_entries() {
  std::string delivered;
  auto take = [&](void* into, uint64_t count) {
    payload_read(into, count);
    delivered.append(static_cast<const char*>(into), count);
  };
  std::vector<char> chunk(32768);
  for (;;) {
    size_t units = 0;
    uint16_t unit;
    do {
      take(&unit, sizeof unit);
      ++units;
    } while (unit != 0);
    if (units == 1) {
      return delivered;
    }
    uint64_t size;
    take(&size, sizeof size);
    while (size > 0) {
      uint64_t count = std::min<uint64_t>(size, chunk.size());
      take(chunk.data(), count);
      size -= count;
    }
  }
}

struct Split {
  std::string name;
  std::vector<uint64_t> sizes;  // read sizes, repeated in turn; the last read is cut to fit
};

void PrintTo(const Split& split, std::ostream* out) { *out << split.name; }

class ReadSplits : public testing::TestWithParam<Split> {};

TEST_P(ReadSplits, DeliverTheSameBytes) {
  const std::vector<uint64_t>& sizes = GetParam().sizes;
  for (const std::string& name : good_blocks) {
    SCOPED_TRACE(name);
    std::string block = good_file(name, ".qzx");
    std::string expected = good_file(name, ".entries");
    std::string delivered(expected.size(), '\0');
    ReaderPass pass(block);
    uint64_t at = 0;
    for (size_t i = 0; at < expected.size(); ++i) {
      uint64_t count = std::min<uint64_t>(sizes[i % sizes.size()], expected.size() - at);
      payload_read(delivered.data() + at, count);
      at += count;
    }
    EXPECT_TRUE(same_bytes(delivered, expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadSplits,
    testing::Values(Split{"one_byte", {1}}, Split{"name_units", {2}}, Split{"size_fields", {8}},
                    Split{"zero_bytes_between", {0, 2, 0, 8}},
                    Split{"output_buffer", {output_buffer_size}},
                    Split{"output_buffer_and_one", {output_buffer_size + 1}},
                    Split{"more_than_two_output_buffers", {2 * output_buffer_size + 5}},
                    Split{"all_at_once", {UINT64_MAX}},
                    Split{"assorted", {0, 2, 8, output_buffer_size, 3, 0, 262145, 1, 7}}),
    [](const testing::TestParamInfo<Split>& info) { return info.param.name; });

// The last nine bytes of a block (0x00 and the block length less 8) lie inside the reader's input
// but a well-formed frame ends before them; whatever they hold, or if they are missing, the entries
// read the same and the frame's end is confirmed.
struct Trailer {
  std::string name;
  std::string (*apply)(std::string block);
};

void PrintTo(const Trailer& trailer, std::ostream* out) { *out << trailer.name; }

const Trailer trailers[] = {
    {"as_written", [](std::string block) { return block; }},
    {"length_zero",
     [](std::string block) {
       std::fill(block.end() - 8, block.end(), '\0');
       return block;
     }},
    {"length_all_ones",
     [](std::string block) {
       std::fill(block.end() - 8, block.end(), '\xFF');
       return block;
     }},
    {"all_nine_bytes_changed",
     [](std::string block) {
       std::fill(block.end() - payload_trailer_size, block.end(), '\xA5');
       return block;
     }},
    {"missing",
     [](std::string block) { return block.substr(0, block.size() - payload_trailer_size); }},
};

uint64_t last_eight_bytes(const std::string& block) {
  uint64_t value = 0;
  for (size_t i = 1; i <= 8; ++i) {
    value = value << 8 | static_cast<unsigned char>(block[block.size() - i]);
  }
  return value;
}

class Trailers : public testing::TestWithParam<std::tuple<std::string, Trailer>> {};

TEST_P(Trailers, EntriesReadEntryByEntryAsWritten) {
  const auto& [name, trailer] = GetParam();
  std::string written = good_file(name, ".qzx");
  ASSERT_GT(written.size(), payload_magic_size + payload_trailer_size);
  // As the writer leaves it: 0x00, then the length less 8.
  ASSERT_EQ(written[written.size() - payload_trailer_size], '\0');
  ASSERT_EQ(last_eight_bytes(written), written.size() - 8);
  std::string block = trailer.apply(written);
  ReaderPass pass(block);
  EXPECT_TRUE(same_bytes(read_entries(), good_file(name, ".entries")));
  if (name != "after_marker") {
    payload_finish();  // ends the process on a failure
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Trailers,
                         testing::Combine(testing::ValuesIn(good_blocks),
                                          testing::ValuesIn(trailers)),
                         [](const testing::TestParamInfo<std::tuple<std::string, Trailer>>& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

TEST(Reader, ClosingAndOpeningAgainStartsANewPassAtTheFirstByte) {
  std::string block = good_file("mixed", ".qzx");
  std::string expected = good_file("mixed", ".entries");
  {
    // Stops in the middle of a decode's output, with a later decode's input not yet consumed.
    ReaderPass first(block);
    std::string part(output_buffer_size + 1000, '\0');
    payload_read(part.data(), part.size());
    ASSERT_TRUE(same_bytes(part, expected.substr(0, part.size())));
  }
  ReaderPass second(block);
  EXPECT_TRUE(same_bytes(read_entries(), expected));
}

// ---- What ends the process, each in a process of its own.

const std::string not_a_frame = std::string("QZX") + std::string(8, '\0');

void point_reader_at(const std::string& block) {
  payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
}

TALVEN_SCENARIO(open_with_output_buffer_failing) {
  SeamHook<&SystemCalls::malloc> hook([](auto, size_t) -> void* { return nullptr; });
  point_reader_at(not_a_frame);
  payload_open();
  return 0;
}

TALVEN_SCENARIO(open_with_decoder_failing) {
  SeamHook<&SystemCalls::ZSTD_createDCtx_advanced> hook(
      [](auto, ZSTD_customMem) -> ZSTD_DCtx* { return nullptr; });
  point_reader_at(not_a_frame);
  payload_open();
  return 0;
}

// The allocations are counted on standard error, which must stay empty.
TALVEN_SCENARIO(open_bad_magic_with_allocations_watched) {
  SeamHook<&SystemCalls::malloc> buffer([](auto real, size_t size) {
    fputs("the output buffer was allocated\n", stderr);
    return real(size);
  });
  SeamHook<&SystemCalls::ZSTD_createDCtx_advanced> decoder([](auto real, ZSTD_customMem memory) {
    fputs("the decoder was created\n", stderr);
    return real(memory);
  });
  static const std::string block = "QZY" + not_a_frame.substr(3);
  point_reader_at(block);
  payload_open();
  return 0;
}

// The frame is no frame at all, so any decode fails; the read of zero bytes must not try one.
TALVEN_SCENARIO(zero_byte_read_then_one_byte) {
  point_reader_at(not_a_frame);
  payload_open();
  payload_read(nullptr, 0);
  puts("the zero-byte read returned");
  char byte;
  payload_read(&byte, 1);
  return 0;
}

struct Ending {
  std::string scenario;
  std::string out;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.scenario; }

class ProcessEndings : public testing::TestWithParam<Ending> {};

TEST_P(ProcessEndings, WriteTheirLineAndExitWith2) {
  ProcessResult result = run_scenario(GetParam().scenario);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, GetParam().out);
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessEndings,
    testing::Values(
        Ending{"open_with_output_buffer_failing", "Error, couldn't allocate memory.\r\n"},
        Ending{"open_with_decoder_failing", "Error, couldn't allocate memory.\r\n"},
        Ending{"open_bad_magic_with_allocations_watched",
               "Error, couldn't find attached data header.\r\n"},
        Ending{"zero_byte_read_then_one_byte",
               "the zero-byte read returned\r\nError, couldn't decode attached data.\r\n"}),
    [](const testing::TestParamInfo<Ending>& info) { return info.param.scenario; });

}  // namespace
