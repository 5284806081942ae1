// Programs packed as they are: started by their launcher as its child, with the arguments as
// typed, the launcher's standard handles and current directory, their exit code passed on whole,
// and nothing left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher_run.h"
#include "platform/windows_api.h"
#include "program_fixtures.h"

namespace {

// The report that tool.c writes with "report FILE": UTF-16 lines "key=value".
class ToolReport {
 public:
  explicit ToolReport(const std::wstring& path) {
    std::string bytes;
    if (!read_file(path, bytes)) {
      return;
    }
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<wchar_t>(static_cast<uint8_t>(bytes[i]) |
                                          static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    if (!text.empty() && text[0] == 0xFEFF) {
      text.erase(0, 1);
    }
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find(L'\n', start);
      std::wstring line = text.substr(start, end == std::wstring::npos ? end : end - start);
      if (!line.empty() && line.back() == L'\r') {  // written in text mode
        line.pop_back();
      }
      size_t equals = line.find(L'=');
      if (equals != std::wstring::npos) {
        lines_.emplace_back(line.substr(0, equals), line.substr(equals + 1));
      }
      start = end == std::wstring::npos ? text.size() : end + 1;
    }
  }
  bool empty() const { return lines_.empty(); }
  std::vector<std::wstring> values(const std::wstring& key) const {
    std::vector<std::wstring> found;
    for (const auto& [k, v] : lines_) {
      if (k == key) {
        found.push_back(v);
      }
    }
    return found;
  }
  std::optional<std::wstring> value(const std::wstring& key) const {
    std::vector<std::wstring> found = values(key);
    return found.empty() ? std::nullopt : std::optional<std::wstring>(found.front());
  }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> lines_;
};

std::wstring text_of(const std::optional<std::wstring>& value) {
  return value.value_or(L"(missing)");
}

bool file_exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct RunCase {
  const wchar_t* launcher;
  std::vector<std::wstring> arguments;
  uint32_t exit_code;
};

class ProgramRuns : public testing::TestWithParam<RunCase> {};

TEST_P(ProgramRuns, PassOnTheArgumentsAsTypedAndTheExitCodeWhole) {
  const RunCase& c = GetParam();
  ScratchDirectory scratch;
  std::wstring report = scratch.path() + L"\\report.txt";
  std::vector<std::wstring> arguments = {L"report", report};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  ProcessResult result = run_launcher(scratch, launcher(program(c.launcher), arguments));
  EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
  ToolReport seen(report);
  ASSERT_FALSE(seen.empty()) << result.err;
  std::vector<std::wstring> received = seen.values(L"argument");
  ASSERT_EQ(received.size(), arguments.size() + 1);
  for (size_t i = 0; i < arguments.size(); ++i) {
    EXPECT_EQ(received[i + 1], arguments[i]);
  }
  // The program runs from the folder it was unpacked into, its command line naming its own path.
  EXPECT_EQ(received[0], text_of(seen.value(L"module")));
  bool cache = std::wstring(c.launcher).find(L"cache") != std::wstring::npos;
  EXPECT_EQ(received[0].rfind(scratch.temp() + L"\\", 0) == 0, !cache) << received[0];
  EXPECT_NE(received[0].find(L"\\tool.exe"), std::wstring::npos) << received[0];
  EXPECT_EQ(text_of(seen.value(L"current_directory")), scratch.path());
  // It is no child role of the launcher: none of the handshake reaches it.
  for (const wchar_t* name : {L"TALVEN_ONEFILE_PARENT", L"TALVEN_ONEFILE_START",
                              L"TALVEN_ONEFILE_TIME_US", L"TALVEN_ONEFILE_RANDOM"}) {
    EXPECT_FALSE(seen.value(name).has_value()) << name;
  }
  EXPECT_EQ(text_of(seen.value(L"TALVEN_ORIGINAL_ARGV0")), program(c.launcher));
  EXPECT_TRUE(seen.value(L"TALVEN_ONEFILE_DIRECTORY").has_value());
  if (!cache) {
    expect_nothing_left(scratch);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launchers, ProgramRuns,
    testing::Values(RunCase{L"console.exe", {L"two words", L"a\"quote", L"back\\\\slash\\"}, 0},
                    RunCase{L"console.exe", {L"exit", L"0xC0000005"}, 0xC0000005u},
                    RunCase{L"console.exe", {L"exit", L"4294967295"}, 0xFFFFFFFFu},
                    RunCase{L"gui.exe", {L"exit", L"7"}, 7},
                    RunCase{L"i386.exe", {L"h\u00e9llo", L"exit", L"0x80000001"}, 0x80000001u},
                    RunCase{L"nested.exe", {L"exit", L"3"}, 3},
                    RunCase{L"console-cache.exe", {L"exit", L"5"}, 5}));

TEST(ProgramStreams, StandardInputAndOutputAreTheLaunchersOwn) {
  ScratchDirectory scratch;
  LauncherRun run = launcher(program(L"console.exe"), {L"say", L"first", L"echo-stdin"});
  run.input = "piped through\n";
  ProcessResult result = run_launcher(scratch, run);
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  EXPECT_EQ(result.out, "first\r\npiped through\r\n");
  expect_nothing_left(scratch);
}

// A program that cannot start ends the run with one message that names it or the module to blame,
// exit code 2 and nothing left; a program that itself ends with a loader's status keeps it.
struct FailureCase {
  const wchar_t* launcher;
  std::vector<std::wstring> arguments;
  uint32_t exit_code;
  const char* message;  // how standard error begins; empty: nothing is written
};

class ProgramFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(ProgramFailures, AreTheProgramsOwnOrOneMessageAndNothingIsLeft) {
  const FailureCase& c = GetParam();
  ScratchDirectory scratch;
  ProcessResult result = run_launcher(scratch, launcher(program(c.launcher), c.arguments));
  EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
  EXPECT_EQ(result.err.substr(0, strlen(c.message)), c.message) << result.err;
  if (c.message[0] == '\0') {
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(result.out, "");
  expect_nothing_left(scratch);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramFailures,
    testing::Values(
        // An import that is nowhere: the loader ends it with STATUS_DLL_NOT_FOUND.
        FailureCase{
            L"missing.exe", {}, 2, "Error, load DLL. 'absent.dll' (imported by 'tool.exe')"},
        // A machine this system does not start: CreateProcess refuses it.
        FailureCase{L"arm64.exe", {}, 2, "Error, couldn't start the program 'tool.exe'. ([Error "},
        FailureCase{L"console.exe", {L"exit", L"0xC0000135"}, 0xC0000135u, ""}));

// A launch record whose entry kind is neither is not one talven-pack wrote: an abnormal end, with
// nothing run and nothing made, rather than a guess at how to run the entry.
TEST(ProgramRecord, AnUnknownEntryKindEndsTheRunAbnormally) {
  ScratchDirectory scratch;
  std::wstring copy = scratch.path() + L"\\edited.exe";
  copy_file(program(L"console.exe"), copy);
  std::string bytes = read_file(copy);
  size_t record = bytes.rfind("TALVREC1");  // the record, after the image's own constant
  ASSERT_NE(record, std::string::npos);
  bytes[record + 12] = 7;  // the entry kind, after the magic and the mode
  write_file(copy, bytes);
  std::wstring report = scratch.path() + L"\\report.txt";
  ProcessResult result = run_launcher(scratch, launcher(copy, {L"report", report}));
  EXPECT_EQ(result.exit_code, 3u) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_FALSE(file_exists(report)) << "the program ran";
  expect_nothing_left(scratch);
}

TEST(ProgramPlaces, UnpackToPutsTheFolderWhereItSays) {
  ScratchDirectory scratch;
  std::wstring copy = scratch.path() + L"\\placed-tool.exe";
  copy_file(program(L"console-placed.exe"), copy);
  std::wstring report = scratch.path() + L"\\report.txt";
  ProcessResult result = run_launcher(scratch, launcher(copy, {L"report", report}));
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  std::wstring module = text_of(ToolReport(report).value(L"module"));
  EXPECT_EQ(module.rfind(scratch.path() + L"\\placed\\", 0), 0u) << module;
}

// Waits (30 s at most) until `path` exists; whether it does.
bool wait_for_file(const std::wstring& path) {
  for (int waited = 0; !file_exists(path) && waited < 30000; waited += 50) {
    Sleep(50);
  }
  return file_exists(path);
}

// Lets an instance that tool.c's "spawn FLAG" left running go (deletes FLAG), waits for its end
// and gives what it found: "files kept" when its data file was still there, else "files gone".
std::string release_spawned(const std::wstring& flag) {
  DeleteFileW(flag.c_str());
  std::wstring done = flag + L".done";
  if (!wait_for_file(done)) {
    ADD_FAILURE() << "the spawned instance never said what it found";
    return "";
  }
  std::string said = read_file(done);
  EXPECT_TRUE(wait_for_process_end(std::stoul(said.substr(said.find('\n') + 1)), 10000))
      << "the spawned instance did not end";
  return said.substr(0, said.find('\r'));
}

// What the program starts and leaves running keeps its files, and the launcher returns when the
// program ends, as a plain program's parent would; a later start's sweep removes the folder only
// once that process has ended.
TEST(ProgramChildren, AProcessLeftRunningKeepsTheFolderUntilItEnds) {
  for (const wchar_t* name : {L"console.exe", L"console-cache.exe"}) {
    SCOPED_TRACE(testing::Message() << name);
    bool cache = std::wstring(name).find(L"cache") != std::wstring::npos;
    ScratchDirectory scratch;
    std::wstring flag = scratch.path() + L"\\running.flag";
    write_file(flag, "x");
    LauncherRun run = launcher(program(name), {L"spawn", flag});
    // Cache mode: the versions live in this run's own LOCALAPPDATA.
    if (cache) {
      run.environment.push_back({L"LOCALAPPDATA", scratch.path() + L"\\local"});
    }
    ProcessResult result = run_launcher(scratch, run);
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    // Meanwhile, a later start (temporary mode: its sweep) or the first start of a newer payload of
    // the same application (cache mode: its removal of the versions nothing uses) comes.
    LauncherRun later = launcher(program(cache ? L"console-cache2.exe" : name), {});
    later.environment = run.environment;
    EXPECT_EQ(run_launcher(scratch, later).exit_code, 0u);
    // Let the spawned instance go, and see that it found its own files still there.
    EXPECT_EQ(release_spawned(flag), "files kept");
    // Once it has ended, a later start's sweep takes the folder it ran from.
    if (!cache) {
      ASSERT_EQ(run_launcher(scratch, launcher(program(name), {})).exit_code, 0u);
      expect_nothing_left(scratch);
    }
  }
}

// Two runs of one cache version each leave a process; the second ends; a newer payload's first
// start still leaves the version that the first one runs from.
TEST(ProgramChildren, EveryRunsLeftOverProcessesKeepTheCacheVersion) {
  ScratchDirectory scratch;
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> local = {
      {L"LOCALAPPDATA", scratch.path() + L"\\local"}};
  std::wstring first = scratch.path() + L"\\first.flag", second = scratch.path() + L"\\second.flag";
  for (const std::wstring& flag : {first, second}) {
    write_file(flag, "x");
    LauncherRun run = launcher(program(L"console-cache.exe"), {L"spawn", flag});
    run.environment = local;
    EXPECT_EQ(run_launcher(scratch, run).exit_code, 0u);
  }
  EXPECT_EQ(release_spawned(second), "files kept");
  LauncherRun newer = launcher(program(L"console-cache2.exe"), {});
  newer.environment = local;
  EXPECT_EQ(run_launcher(scratch, newer).exit_code, 0u);
  EXPECT_EQ(release_spawned(first), "files kept");
}

// A starter that the program leaves running starts the real application after the program has
// ended, and ends itself: the folder stays while the application runs, though the launcher never
// saw it (what the recorded starter started stays in its job).
TEST(ProgramChildren, WhatALeftOverProcessStartsLaterKeepsTheFolderToo) {
  ScratchDirectory scratch;
  std::wstring flag = scratch.path() + L"\\running.flag";
  write_file(flag, "x");
  ProcessResult result = run_launcher(scratch, launcher(program(L"console.exe"), {L"relay", flag}));
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  std::wstring relay = flag + L".relay";
  std::string relay_id;
  ASSERT_TRUE(wait_for_file(relay) && read_file(relay, relay_id)) << "the starter never ran";
  ASSERT_TRUE(wait_for_process_end(std::stoul(relay_id), 10000)) << "the starter did not end";
  // A later start's sweep, once the only process the launcher saw has ended.
  EXPECT_EQ(run_launcher(scratch, launcher(program(L"console.exe"), {})).exit_code, 0u);
  EXPECT_EQ(release_spawned(flag), "files kept");
}

// Killed (as a user's kill -9 or the OOM killer would), the launcher takes the program along: it
// runs in the launcher's job from its first instruction.
TEST(ProgramChildren, AKilledLauncherEndsTheProgram) {
  ScratchDirectory scratch;
  std::wstring report = scratch.path() + L"\\report.txt";
  std::wstring flag = scratch.path() + L"\\held.flag";
  write_file(flag, "x");
  LauncherRun run = launcher(program(L"console.exe"), {L"report", report, L"wait-gone", flag});
  std::future<ProcessResult> running =
      std::async(std::launch::async, [&] { return run_launcher(scratch, run); });
  for (int waited = 0; ToolReport(report).empty() && waited < 30000; waited += 50) {
    Sleep(50);
  }
  std::optional<std::wstring> pid = ToolReport(report).value(L"pid");
  ASSERT_TRUE(pid.has_value()) << "the program never started";
  // The launcher and the program share the command line's tail; the launcher started first.
  unsigned long launcher_process = unix_process_with(flag);
  ASSERT_NE(launcher_process, 0u) << "the launcher's Unix process was not found";
  ASSERT_TRUE(kill_unix_process(launcher_process));
  EXPECT_TRUE(wait_for_process_end(std::stoul(*pid), 10000)) << "the program outlived its launcher";
  DeleteFileW(flag.c_str());
  running.wait();
}

}  // namespace
