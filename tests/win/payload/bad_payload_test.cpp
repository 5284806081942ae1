// Bad payloads as data: every block of payload\bad\ with the one line it must end with (listed in
// its manifest), each read to its end marker in a process of its own; and the replay of the fuzz
// entry point over every input of payload\fuzz\.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "files.h"
#include "payload_format.h"
#include "payload_fuzz.h"
#include "platform/windows_api.h"
#include "process.h"
#include "scenario.h"

namespace {

// What reading a payload may end with: the reader's own lines, and the refusal of a name that
// read_entry_name does not take.
const std::string reader_messages[] = {
    "Error, couldn't find attached data header.",
    "Error, couldn't allocate memory.",
    "Error, couldn't decode attached data.",
    "Error, attached data holds a file name that is not a plain relative path.",
};

// Reads the block in the file named by the argument through the fuzz entry point.
TALVEN_SCENARIO(read_block) {
  std::string block;
  if (!read_file(arguments.at(0), block)) {
    fprintf(stderr, "cannot read %s\n", narrow(arguments.at(0)).c_str());
    return 97;
  }
  // What follows a block shorter than the magic completes it, so that a reader that looked past
  // the block's end would find "QZX".
  std::string memory = block;
  if (block.size() < payload_magic_size) {
    memory += std::string("QZX").substr(block.size());
  }
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(memory.data()), block.size());
  return 0;
}

ProcessResult read_in_own_process(const std::wstring& path) {
  ProcessOptions options;
  options.timeout_ms = 30000;  // the largest input reads in well under a second
  return run_scenario("read_block", {path}, options);
}

bool ends_with(const std::wstring& text, const std::wstring& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct Expected {
  std::wstring file;
  std::string message;
};

// manifest.txt: "<file>\t<message>" per line.
std::vector<Expected> read_manifest(const std::wstring& folder) {
  std::vector<Expected> rows;
  std::string text = read_file(folder + L"\\manifest.txt");
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    size_t tab = line.find('\t');
    if (!line.empty()) {
      EXPECT_NE(tab, std::string::npos) << "manifest line without a tab: " << line;
      if (tab != std::string::npos) {
        rows.push_back({widen(line.substr(0, tab)), line.substr(tab + 1)});
      }
    }
  }
  return rows;
}

TEST(BadPayloads, EachEndsWithItsLineOnStandardOutputAndExitCode2) {
  const std::wstring folder = fixture_path(L"payload\\bad");
  std::vector<Expected> manifest = read_manifest(folder);
  ASSERT_FALSE(manifest.empty());
  std::set<std::wstring> listed;
  for (const Expected& row : manifest) {
    listed.insert(row.file);
  }
  for (const std::wstring& name : list_directory(folder)) {
    if (ends_with(name, L".qzx")) {
      EXPECT_TRUE(listed.count(name)) << narrow(name) << " has no line in the manifest";
    }
  }
  for (const Expected& row : manifest) {
    SCOPED_TRACE(narrow(row.file));
    ProcessResult result = read_in_own_process(folder + L"\\" + row.file);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, row.message + "\r\n");
    EXPECT_EQ(result.err, "");
  }
}

// Every input ends, without a crash or a hang, either at its end marker with nothing written,
// with one of the lines above and exit code 2, or at a name longer than the launcher's
// buffer with an abnormal end and nothing written. TALVEN_PAYLOAD_CORPUS may name a further
// folder, such as the findings of a fuzzer run elsewhere; all its files are replayed too.
TEST(FuzzReplay, EveryInputEndsCleanlyOrWithAReaderMessage) {
  std::vector<std::wstring> inputs;
  const std::wstring fixtures = fixture_path(L"payload\\fuzz");
  for (const std::wstring& name : list_directory(fixtures)) {
    inputs.push_back(fixtures + L"\\" + name);
  }
  ASSERT_FALSE(inputs.empty()) << "no inputs in " << narrow(fixtures);
  wchar_t corpus[32768];
  DWORD length = GetEnvironmentVariableW(L"TALVEN_PAYLOAD_CORPUS", corpus, 32768);
  if (length > 0 && length < 32768) {
    for (const std::wstring& name : list_directory(corpus)) {
      inputs.push_back(std::wstring(corpus) + L"\\" + name);
    }
  }
  for (const std::wstring& input : inputs) {
    SCOPED_TRACE(narrow(input));
    ProcessResult result = read_in_own_process(input);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.err, "");
    if (result.exit_code == 0 || result.exit_code == abnormal_end_exit_code) {
      EXPECT_EQ(result.out, "");
      continue;
    }
    EXPECT_EQ(result.exit_code, 2u) << std::hex << "exit code 0x" << result.exit_code;
    bool known = false;
    for (const std::string& message : reader_messages) {
      known = known || result.out == message + "\r\n";
    }
    EXPECT_TRUE(known) << "standard output: " << result.out;
  }
}

}  // namespace
