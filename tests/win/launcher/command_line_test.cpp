// The child's command line: the exact text for every quoting rule, what Windows parses back out of
// it, and the 32768-unit bound, which ends the process rather than pass a line cut short.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files.h"
#include "platform/windows_api.h"
#include "process.h"
#include "scenario.h"
#include "temporary/child_launch.h"

namespace {

std::wstring build(std::vector<std::wstring> arguments) {
  std::vector<wchar_t*> argv;
  for (std::wstring& argument : arguments) {
    argv.push_back(argument.data());
  }
  build_child_command_line(argv.data(), static_cast<int>(argv.size()));
  return child_command_line;
}

std::vector<std::wstring> parse_like_windows(const std::wstring& line) {
  int count = 0;
  wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> arguments;
  if (parsed == nullptr) {
    ADD_FAILURE() << "CommandLineToArgvW failed on " << narrow(line);
    return arguments;
  }
  arguments.assign(parsed, parsed + count);
  LocalFree(parsed);
  return arguments;
}

const wchar_t module[] = L"C:\\app\\launcher.exe";

struct QuotingCase {
  const char* name;
  std::vector<std::wstring> arguments;  // element 0 is the module path
  std::wstring expected;
};

const QuotingCase quoting_cases[] = {
    {"module path alone", {module}, LR"(C:\app\launcher.exe)"},
    {"plain words", {module, L"one", L"two"}, LR"(C:\app\launcher.exe one two)"},
    {"module path with a space",
     {L"C:\\Program Files\\app\\launcher.exe", L"x"},
     LR"("C:\Program Files\app\launcher.exe" x)"},
    {"space", {module, L"two words"}, LR"(C:\app\launcher.exe "two words")"},
    {"tab", {module, L"a\tb"}, L"C:\\app\\launcher.exe \"a\tb\""},
    {"line feed", {module, L"a\nb"}, L"C:\\app\\launcher.exe \"a\nb\""},
    {"vertical tab", {module, L"a\vb"}, L"C:\\app\\launcher.exe \"a\vb\""},
    {"quote without white space", {module, L"a\"b"}, LR"(C:\app\launcher.exe "a\"b")"},
    {"lone quote", {module, L"\""}, LR"(C:\app\launcher.exe "\"")"},
    {"backslashes in a plain word stay single",
     {module, L"dir\\sub\\\\"},
     LR"(C:\app\launcher.exe dir\sub\\)"},
    {"backslashes inside quotes before letters stay single",
     {module, L"C:\\a b\\c"},
     LR"(C:\app\launcher.exe "C:\a b\c")"},
    {"trailing backslash doubled before the closing quote",
     {module, L"My Files\\"},
     LR"(C:\app\launcher.exe "My Files\\")"},
    {"trailing backslashes doubled", {module, L"a b\\\\\\"}, LR"(C:\app\launcher.exe "a b\\\\\\")"},
    {"two backslashes before a quote become five",
     {module, L"x \\\\\"y"},
     LR"(C:\app\launcher.exe "x \\\\\"y")"},
    {"backslash and quote at the end", {module, L"a\\\""}, LR"(C:\app\launcher.exe "a\\\"")"},
    {"empty argument", {module, L"a", L"", L"b"}, LR"(C:\app\launcher.exe a "" b)"},
    {"empty argument at the end", {module, L""}, LR"(C:\app\launcher.exe "")"},
    {"empty arguments in a row", {module, L"", L"", L"x"}, LR"(C:\app\launcher.exe "" "" x)"},
    {"empty argument before a quoted one",
     {module, L"-separator", L"", L"a b"},
     LR"(C:\app\launcher.exe -separator "" "a b")"},
    {"characters beyond ASCII",
     {module, L"h\u00e9llo \u4e16\u754c"},
     L"C:\\app\\launcher.exe \"h\u00e9llo \u4e16\u754c\""},
};

}  // namespace

TEST(BuildChildCommandLine, QuotesEachArgumentAndWindowsParsesItBack) {
  for (const QuotingCase& c : quoting_cases) {
    SCOPED_TRACE(c.name);
    std::wstring line = build(c.arguments);
    EXPECT_EQ(narrow(line), narrow(c.expected));
    EXPECT_EQ(parse_like_windows(line), c.arguments);
  }
}

TEST(BuildChildCommandLine, StartsEmptyOnEveryCall) {
  build({module, L"first call with a longer line"});
  EXPECT_EQ(narrow(build({L"m"})), "m");
}

// Lines at and just beyond the bound: 32767 units of text and the terminator fill the buffer.
namespace {

struct BoundCase {
  const char* name;
  std::vector<std::wstring> arguments;
  size_t length;  // of the built line; 0 when it does not fit
};

std::vector<BoundCase> bound_cases() {
  const size_t limit = child_command_line_capacity - 1;
  return {
      {"one word of 32767 units", {std::wstring(limit, L'a')}, limit},
      {"one word of 32768 units", {std::wstring(limit + 1, L'a')}, 0},
      {"separator reaches the limit", {L"m", std::wstring(limit - 2, L'a')}, limit},
      {"separator passes the limit", {L"m", std::wstring(limit - 1, L'a')}, 0},
      {"quotes reach the limit", {std::wstring(limit - 2, L' ')}, limit},
      {"closing quote passes the limit", {std::wstring(limit - 1, L' ')}, 0},
      // Words of about 16384 units whose final backslashes are doubled inside the quotes.
      {"doubled backslashes reach the limit", {L" " + std::wstring(16382, L'\\')}, limit},
      {"doubled backslashes pass the limit", {L" " + std::wstring(16383, L'\\')}, 0},
  };
}

}  // namespace

TALVEN_SCENARIO(build_command_line_case) {
  BoundCase c = bound_cases().at(std::stoul(arguments.at(0)));
  build(c.arguments);
  printf("returned with %zu units\n", wcslen(child_command_line));
  return 0;
}

TEST(BuildChildCommandLine, FillsTheBufferToTheLastUnitAndEndsAbnormallyBeyondIt) {
  std::vector<BoundCase> cases = bound_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const BoundCase& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.length > 0) {
      std::wstring line = build(c.arguments);
      ASSERT_EQ(line.size(), c.length);
      if (c.arguments.size() == 1 && line.front() == L'"') {
        EXPECT_EQ(line.back(), L'"');
        EXPECT_EQ(parse_like_windows(L"m " + line).at(1), c.arguments[0]);
      }
      continue;
    }
    ProcessResult result = run_scenario("build_command_line_case", {std::to_wstring(i)});
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}
