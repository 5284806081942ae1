// Environment access against the real process environment, and ASCII widening; the cases that end
// the process run in a scenario.
#include "paths/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics/diagnostics.h"
#include "environment_guard.h"
#include "files.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"

namespace {

const char test_variable[] = "TALVEN_TEST_PATHS_VARIABLE";

// Gives the value of env_get as a string and frees the copy.
std::optional<std::wstring> take(wchar_t* copy) {
  if (copy == nullptr) {
    return std::nullopt;
  }
  std::wstring value = copy;
  free(copy);
  return value;
}

}  // namespace

TEST(Environment, AbsentOrEmptyGivesNone) {
  EnvironmentGuard guard({wide_name(test_variable)});
  SetEnvironmentVariableW(wide_name(test_variable).c_str(), nullptr);
  EXPECT_EQ(env_get(test_variable), nullptr);
  ASSERT_TRUE(SetEnvironmentVariableW(wide_name(test_variable).c_str(), L""));
  ASSERT_EQ(read_variable(wide_name(test_variable)), std::wstring());
  EXPECT_EQ(env_get(test_variable), nullptr);
}

TEST(Environment, SetThenGetGivesACopyAndUnsetRemoves) {
  EnvironmentGuard guard({wide_name(test_variable)});
  EXPECT_TRUE(env_set(test_variable, L"C:\\x y\\\u00e9\u4e2d"));
  EXPECT_EQ(read_variable(wide_name(test_variable)), std::wstring(L"C:\\x y\\\u00e9\u4e2d"));

  wchar_t* first = env_get(test_variable);
  ASSERT_NE(first, nullptr);
  first[0] = L'Z';  // the caller owns the copy; the environment does not change
  EXPECT_EQ(take(env_get(test_variable)), std::wstring(L"C:\\x y\\\u00e9\u4e2d"));
  free(first);

  EXPECT_TRUE(env_unset(test_variable));
  EXPECT_EQ(read_variable(wide_name(test_variable)), std::nullopt);
  EXPECT_EQ(env_get(test_variable), nullptr);
  // Removing it again changes nothing.
  env_unset(test_variable);
  EXPECT_EQ(env_get(test_variable), nullptr);
}

// Values this long cannot be set through SetEnvironmentVariableW (under wine it cuts them
// short), so they are placed in a child's environment block, which holds any length.
TALVEN_SCENARIO(value_length) {
  wchar_t* value = env_get(test_variable);
  if (value == nullptr) {
    printf("none");
    return 0;
  }
  const size_t length = wcslen(value);
  bool whole = true;
  for (size_t i = 0; i < length; ++i) {
    whole = whole && value[i] == L'v';
  }
  printf("%zu %s", length, whole ? "units of v" : "other units");
  free(value);
  return 0;
}

TEST(Environment, ValueOf32767UnitsIsReadWholeOneMoreGivesNone) {
  struct Case {
    size_t length;
    const char* read;
  };
  for (const Case& c : {Case{32767, "32767 units of v"}, Case{32768, "none"}}) {
    SCOPED_TRACE(c.length);
    ProcessOptions options;
    options.environment = {{wide_name(test_variable), std::wstring(c.length, L'v')}};
    ProcessResult result = run_scenario("value_length", {}, options);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, c.read);
  }
}

// The same boundary as the system reports it: the length when the value fits, else the size it
// needs. (Under wine the query wraps lengths beyond 32767 units, so only a stand-in shows these.)
TEST(Environment, ReportedSizeOfTheBufferOrMoreGivesNone) {
  struct Case {
    DWORD reported;
    std::optional<size_t> read;
  };
  for (const Case& c : {Case{32767, 32767}, Case{32768, std::nullopt}, Case{32769, std::nullopt}}) {
    SCOPED_TRACE(c.reported);
    SeamHook<&SystemCalls::GetEnvironmentVariableW> get(
        [&c](auto, LPCWSTR, LPWSTR value, DWORD size) -> DWORD {
          const DWORD written = std::min<DWORD>(c.reported, size - 1);
          wmemset(value, L'v', written);
          value[written] = L'\0';
          return c.reported;
        });
    std::optional<std::wstring> read = take(env_get(test_variable));
    EXPECT_EQ(read ? std::optional<size_t>(read->size()) : std::nullopt, c.read);
  }
}

TEST(Environment, NameOf39CharactersWorks) {
  const std::string name = "TALVEN_TEST_" + std::string(39 - 12, 'N');
  ASSERT_EQ(name.size(), 39u);
  EnvironmentGuard guard({widen(name)});
  EXPECT_TRUE(env_set(name.c_str(), L"long name"));
  EXPECT_EQ(read_variable(widen(name)), std::wstring(L"long name"));
  EXPECT_EQ(take(env_get(name.c_str())), std::wstring(L"long name"));
  EXPECT_TRUE(env_unset(name.c_str()));
  EXPECT_EQ(read_variable(widen(name)), std::nullopt);
}

// Runs one operation on a name of the given length; any environment call it reaches is printed,
// so an abnormal end before the platform is reached leaves standard output empty.
TALVEN_SCENARIO(environment_name_of_length) {
  const std::string name(std::stoul(arguments.at(1)), 'N');
  SeamHook<&SystemCalls::GetEnvironmentVariableW> get([](auto real, LPCWSTR n, LPWSTR v, DWORD s) {
    printf("GetEnvironmentVariableW;");
    fflush(stdout);
    return real(n, v, s);
  });
  SeamHook<&SystemCalls::SetEnvironmentVariableW> set([](auto real, LPCWSTR n, LPCWSTR v) {
    printf("SetEnvironmentVariableW;");
    fflush(stdout);
    return real(n, v);
  });
  if (arguments.at(0) == L"get") {
    free(env_get(name.c_str()));
  } else if (arguments.at(0) == L"set") {
    env_set(name.c_str(), L"x");
  } else {
    env_unset(name.c_str());
  }
  printf("returned");
  return 0;
}

TEST(Environment, NameOf40CharactersEndsAbnormallyBeforeAnyPlatformCall) {
  for (const wchar_t* operation : {L"get", L"set", L"unset"}) {
    SCOPED_TRACE(narrow(operation));
    ProcessResult result = run_scenario("environment_name_of_length", {operation, L"40"});
    expect_abnormal_end(result);
  }
  // The same scenario with a name that fits reaches the platform and returns.
  ProcessResult fits = run_scenario("environment_name_of_length", {L"get", L"39"});
  EXPECT_EQ(fits.exit_code, 0u);
  EXPECT_EQ(fits.out, "GetEnvironmentVariableW;returned");
}

namespace {

struct WidenCase {
  const wchar_t* before;
  size_t capacity;
  const char* text;
  const wchar_t* after;  // nullptr: ends abnormally
};

const WidenCase widen_cases[] = {
    {L"", 3, "42", L"42"},    {L"", 2, "42", nullptr}, {L"x", 4, "42", L"x42"},
    {L"x", 3, "42", nullptr}, {L"abc", 4, "", L"abc"}, {L"", 1, "", L""},
    {L"", 1, "4", nullptr},
};

}  // namespace

TALVEN_SCENARIO(widen_case) {
  const WidenCase& c = widen_cases[std::stoul(arguments.at(0))];
  wchar_t buffer[16];
  wcscpy(buffer, c.before);
  widen_ascii(buffer, c.capacity, c.text);
  printf("returned");
  return 0;
}

TEST(WidenAscii, AppendsOneUnitPerByteWithinTheCapacity) {
  for (size_t i = 0; i < std::size(widen_cases); ++i) {
    const WidenCase& c = widen_cases[i];
    SCOPED_TRACE(narrow(c.before) + " + " + c.text + " in " + std::to_string(c.capacity));
    if (c.after == nullptr) {
      ProcessResult result = run_scenario("widen_case", {std::to_wstring(i)});
      expect_abnormal_end(result);
      continue;
    }
    wchar_t buffer[16];
    wmemset(buffer, L'#', 16);
    wcscpy(buffer, c.before);
    widen_ascii(buffer, c.capacity, c.text);
    const size_t length = wcslen(c.after);
    EXPECT_EQ(std::wstring(buffer, length + 1), std::wstring(c.after, length + 1));
    for (size_t unit = c.capacity; unit < 16; ++unit) {
      EXPECT_EQ(buffer[unit], L'#') << "written beyond the capacity at " << unit;
    }
  }
  // The digits become U+0034 and U+0032.
  wchar_t digits[3] = {L'\0'};
  widen_ascii(digits, 3, "42");
  EXPECT_EQ(digits[0], 0x34);
  EXPECT_EQ(digits[1], 0x32);
  EXPECT_EQ(digits[2], 0);
}
