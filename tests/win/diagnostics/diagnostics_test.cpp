// Every way a failure ends the process, as a real process: the line, its stream, CR LF, the exit
// code, and nothing on the other stream.
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "process.h"
#include "scenario.h"

TALVEN_SCENARIO(fatal_error) {
  fatal_error(msg_decode_failed);
}

TEST(FatalError, WritesOneLineOnStandardOutputAndExitsWith2) {
  ProcessResult result = run_scenario("fatal_error");
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "Error, couldn't decode attached data.\r\n");
  EXPECT_EQ(result.err, "");
}
