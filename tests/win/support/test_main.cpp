// The main of every Windows test program: "--scenario=NAME ARGS..." runs one registered scenario
// and exits with its result; anything else runs the GoogleTest suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "crash_exit.h"
#include "scenario.h"
#include "seam_hook.h"

namespace {

std::map<std::string, ScenarioBody>& scenarios() {
  static std::map<std::string, ScenarioBody> table;
  return table;
}

// A hook that outlives its test (one held by a static, say) would change every later test: each
// test starts from the real table.
class ResetSeamAfterEachTest : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override { reset_all_seam_hooks(); }
};

}  // namespace

bool register_scenario(const char* name, ScenarioBody body) {
  scenarios()[name] = body;
  return true;
}

int wmain(int argc, wchar_t** argv) {
  // A crash must end the program with its exception code, in a scenario and in the suite alike:
  // under wine it would otherwise start the debugger, or end with a code that reads as success.
  end_crashes_with_their_exception_code();
  remember_real_system_calls();
  if (argc >= 2 && wcsncmp(argv[1], L"--scenario=", 11) == 0) {
    std::wstring wide = argv[1] + 11;
    std::string name(wide.begin(), wide.end());
    auto found = scenarios().find(name);
    if (found == scenarios().end()) {
      fprintf(stderr, "no scenario named %s\n", name.c_str());
      return 125;
    }
    return found->second(std::vector<std::wstring>(argv + 2, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetSeamAfterEachTest);
  return RUN_ALL_TESTS();
}
