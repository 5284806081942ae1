// Scenarios: named bodies that a test runs in a fresh copy of this test program, for behaviour that
// ends the process (exit codes, messages, abnormal ends) or that needs a clean process state.
//
//   TALVEN_SCENARIO(open_bad_magic) { payload_block = ...; payload_open(); return 0; }
//   TEST(...) { ProcessResult r = run_scenario("open_bad_magic"); EXPECT_EQ(r.exit_code, 2u); }
//
// The scenario receives the arguments given after its name.
#pragma once

#include <string>
#include <vector>

using ScenarioBody = int (*)(const std::vector<std::wstring>& arguments);

bool register_scenario(const char* name, ScenarioBody body);

#define TALVEN_SCENARIO(name)                                             \
  static int scenario_##name(const std::vector<std::wstring>& arguments); \
  [[maybe_unused]] static const bool scenario_registered_##name =         \
      register_scenario(#name, scenario_##name);                          \
  static int scenario_##name([[maybe_unused]] const std::vector<std::wstring>& arguments)
