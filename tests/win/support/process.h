// Real processes for tests: start a program (a packed launcher, or this test program in one of its
// scenarios) with a chosen environment and current directory, capture what it writes and its exit
// code bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
  uint32_t exit_code = 0;
  std::string out;         // standard output, bytes as written (CR LF stays CR LF)
  std::string err;         // standard error
  bool timed_out = false;  // the process was killed after the time limit
};

struct ProcessOptions {
  std::wstring current_directory;  // empty: this process's
  // Variables to set (a value) or remove (nullopt) in a copy of this process's environment.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> environment;
  uint32_t timeout_ms = 120000;
  bool no_standard_handles = false;  // start without any standard handles
  std::string input;                 // what the process reads on standard input, then its end
};

// Starts `program` with the complete command line `command_line` (its first word included).
ProcessResult run_process(const std::wstring& program, const std::wstring& command_line,
                          const ProcessOptions& options = {});

// Joins arguments with the Windows quoting rules, so the child's C runtime parses them back as
// given.
std::wstring quote_arguments(const std::vector<std::wstring>& arguments);

// Runs this test program in scenario `name` (see scenario.h) with `arguments` after it.
ProcessResult run_scenario(const std::string& name, const std::vector<std::wstring>& arguments = {},
                           const ProcessOptions& options = {});

// Checks that the process ended abnormally: the launcher's abnormal-end status, nothing written.
void expect_abnormal_end(const ProcessResult& result);

// This program's own path.
std::wstring self_path();
