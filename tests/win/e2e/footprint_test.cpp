// The memory a packed application carries while it runs: with 128 MiB of content the payload's
// frame declares the largest window the decoder accepts, 128 MiB, and none of it may still be
// committed when run_code runs, in either mode.
#include <gtest/gtest.h>

#include "launcher_run.h"
#include "platform/windows_api.h"

namespace {

// Committed private memory of a process that runs the probe under wine, measured: 13 to 15 MiB.
// Half the window is far above that and far below what a window still held would add.
constexpr unsigned long bound = 64ul << 20;

struct FootprintCase {
  const char* what;
  const wchar_t* program;
  int starts;  // the last one is measured
};

const FootprintCase footprint_cases[] = {
    {"temporary mode: the child", L"big.exe", 1},
    {"cache mode: the first start, which extracts", L"big-cache.exe", 1},
    {"cache mode: a later start", L"big-cache.exe", 2},
};

}  // namespace

TEST(Footprint, NothingOfTheDecoderIsCommittedWhileTheApplicationRuns) {
  for (const FootprintCase& row : footprint_cases) {
    SCOPED_TRACE(row.what);
    ScratchDirectory scratch;
    std::wstring report = scratch.path() + L"\\report.txt";
    LauncherRun run = launcher(e2e_fixture(row.program), {L"report", report, L"committed-private"});
    run.environment.push_back({L"LOCALAPPDATA", scratch.path() + L"\\local"});
    for (int start = 1; start <= row.starts; ++start) {
      DeleteFileW(report.c_str());
      ProcessResult result = run_launcher(scratch, run);
      ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    }
    ProbeReport seen(report);
    ASSERT_FALSE(seen.values("committed-private").empty());
    EXPECT_LT(seen.number("committed-private"), bound)
        << "committed private memory while run_code runs, in bytes";
    expect_nothing_left(scratch);
  }
}
