// A command line near the system's limit of 32767 characters: the plain program takes it, but the
// packed program's would be longer by the difference between its unpacked path and the path the
// user typed, and cannot be started. That is the user's command line, not a damaged payload: the
// launcher says so in one line and ends with 2, leaving nothing, rather than ending with the
// status 3 kept for what cannot happen.
#include <gtest/gtest.h>

#include <string>

#include "launcher_run.h"
#include "platform/windows_api.h"
#include "program_fixtures.h"

namespace {

// `program` with "say X...": a command line of `length` characters in all.
LauncherRun saying_at_length(const std::wstring& path, size_t length) {
  std::wstring fixed = L"\"" + path + L"\" say ";
  return launcher(path, {L"say", std::wstring(length - fixed.size(), L'x')});
}

TEST(LongCommandLine, ThatThePlainProgramTakesFailsThePackedOneWithAMessage) {
  const size_t length = 32760;
  ScratchDirectory scratch;

  ProcessResult plain =
      run_launcher(scratch, saying_at_length(program(L"tool_console-app\\tool.exe"), length));
  ASSERT_EQ(plain.exit_code, 0u) << "the plain program did not take the line: " << plain.err;

  ProcessResult packed = run_launcher(scratch, saying_at_length(program(L"console.exe"), length));
  EXPECT_EQ(packed.exit_code, 2u);
  EXPECT_FALSE((packed.out + packed.err).empty()) << "no message";
  expect_nothing_left(scratch);
}

}  // namespace
