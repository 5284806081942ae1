// The checked-in payload blocks (fixtures\payload\golden), each read by the launcher's reader to
// the frame's end in a process of its own: the entries it finds, or the line it ends with.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files.h"
#include "payload/reader.h"
#include "process.h"
#include "scenario.h"

// Prints "name=size|..." for the block in the file named by the argument once its frame's end is
// confirmed; a faulty block ends the process with the reader's line before that.
TALVEN_SCENARIO(list_golden_block) {
  static std::string block = read_file(arguments.at(0));
  payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
  payload_open();
  std::string listing;
  for (;;) {
    std::wstring name;
    for (uint16_t unit = 0;; name += static_cast<wchar_t>(unit)) {
      payload_read(&unit, sizeof unit);
      if (unit == 0) {
        break;
      }
    }
    if (name.empty()) {
      break;
    }
    uint64_t size = 0;
    payload_read(&size, sizeof size);
    for (uint64_t left = size; left > 0;) {
      char chunk[4096];
      uint64_t part = left < sizeof chunk ? left : sizeof chunk;
      payload_read(chunk, part);
      left -= part;
    }
    listing += (listing.empty() ? "" : "|") + narrow(name) + "=" + std::to_string(size);
  }
  payload_finish();
  payload_close();
  printf("%s\n", listing.c_str());
  return 0;
}

TEST(GoldenPayloads, TheReaderFindsTheirEntriesOrEndsWithItsLine) {
  const std::wstring folder = fixture_path(L"payload\\golden");
  std::string manifest = read_file(folder + L"\\manifest.txt");
  int blocks = 0;
  for (size_t start = 0, end; start < manifest.size(); start = end + 1) {
    end = manifest.find('\n', start);
    if (end == std::string::npos) {
      end = manifest.size();
    }
    std::string line = manifest.substr(start, end - start);
    size_t first_tab = line.find('\t'), second_tab = line.find('\t', first_tab + 1);
    ASSERT_NE(second_tab, std::string::npos) << line;
    std::string file = line.substr(0, first_tab);
    std::string reader = line.substr(first_tab + 1, second_tab - first_tab - 1);
    SCOPED_TRACE(file);
    ++blocks;
    ProcessResult result = run_scenario("list_golden_block", {folder + L"\\" + widen(file)});
    bool faulty = reader.rfind("Error, ", 0) == 0;
    EXPECT_EQ(result.exit_code, faulty ? 2u : 0u);
    EXPECT_EQ(result.out, reader + "\r\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_GT(blocks, 0);
}
