// The child's command line: the exact text for lines of every shape, the same arguments parsed out
// of it as out of the typed line, and the 32768-unit bound, which ends the process rather than pass
// a line cut short.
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

const wchar_t module[] = L"C:\\Program Files\\app\\launcher.exe";

std::wstring build(const std::wstring& typed) {
  build_child_command_line(module, typed.c_str());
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

struct LineCase {
  const char* name;
  std::wstring typed;     // the user's command line
  std::wstring expected;  // the child's
};

// The child's line is the quoted module path and, unchanged, what follows the typed program name;
// lines that two parsers read differently reach the child as typed.
const LineCase line_cases[] = {
    {"program name alone", L"app", LR"("C:\Program Files\app\launcher.exe")"},
    {"plain words", L"app one two", LR"("C:\Program Files\app\launcher.exe" one two)"},
    {"quoted program name", LR"("C:\x y\app.exe" a)", LR"("C:\Program Files\app\launcher.exe" a)"},
    {"quoted program name without a space after it", LR"("app"a b)",
     LR"("C:\Program Files\app\launcher.exe"a b)"},
    {"quoted program name never closed", LR"("app a b)", LR"("C:\Program Files\app\launcher.exe")"},
    {"backslash before the program name's closing quote", LR"("C:\dir\" x)",
     LR"("C:\Program Files\app\launcher.exe" x)"},
    {"tab ends the program name", L"app\tx", L"\"C:\\Program Files\\app\\launcher.exe\"\tx"},
    {"white space kept as typed", L"app   a \t b  ",
     L"\"C:\\Program Files\\app\\launcher.exe\"   a \t b  "},
    {"quote inside an unquoted program name", LR"(a"b c)",
     LR"("C:\Program Files\app\launcher.exe" c)"},
    {"doubled quote inside quotes", LR"(app "a""b" c)",
     LR"("C:\Program Files\app\launcher.exe" "a""b" c)"},
    {"escaped quotes and backslashes", LR"(app "x \"y\" \\" z\)",
     LR"("C:\Program Files\app\launcher.exe" "x \"y\" \\" z\)"},
    {"empty arguments", LR"(app "" a "")", LR"("C:\Program Files\app\launcher.exe" "" a "")"},
    {"unmatched quote at the end", LR"(app "a b)", LR"("C:\Program Files\app\launcher.exe" "a b)"},
    {"characters beyond ASCII", L"app h\u00e9llo \u4e16\u754c \U0001F600",
     L"\"C:\\Program Files\\app\\launcher.exe\" h\u00e9llo \u4e16\u754c \U0001F600"},
    {"empty line", L"", LR"("C:\Program Files\app\launcher.exe")"},
};

}  // namespace

TEST(BuildChildCommandLine, IsTheModulePathAndTheRestOfTheLineAsTyped) {
  for (const LineCase& c : line_cases) {
    SCOPED_TRACE(c.name);
    std::wstring line = build(c.typed);
    EXPECT_EQ(narrow(line), narrow(c.expected));
    std::vector<std::wstring> child = parse_like_windows(line);
    ASSERT_FALSE(child.empty());
    EXPECT_EQ(child[0], module);
    if (!c.typed.empty()) {
      std::vector<std::wstring> typed = parse_like_windows(c.typed);
      EXPECT_EQ(std::vector<std::wstring>(child.begin() + 1, child.end()),
                std::vector<std::wstring>(typed.begin() + 1, typed.end()));
    }
  }
}

TEST(BuildChildCommandLine, StartsEmptyOnEveryCall) {
  build(L"app first call with a longer line");
  EXPECT_EQ(narrow(build(L"app")), narrow(LR"("C:\Program Files\app\launcher.exe")"));
}

// Lines at and just beyond the bound: 32767 units of text and the terminator fill the buffer.
namespace {

struct BoundCase {
  const char* name;
  std::wstring typed;
  size_t length;  // of the built line; 0 when it does not fit
};

// The quoted module path comes first; the rest of the line is what follows the program name.
std::vector<BoundCase> bound_cases() {
  const size_t limit = child_command_line_capacity - 1;
  const size_t rest = limit - (wcslen(module) + 2);
  return {
      {"rest reaches the limit", L"app " + std::wstring(rest - 1, L'a'), limit},
      {"rest passes the limit", L"app " + std::wstring(rest, L'a'), 0},
      {"quoted program name and rest reach the limit", L"\"a b\"" + std::wstring(rest, L' '),
       limit},
  };
}

}  // namespace

TEST(BuildChildCommandLine, FillsTheBufferToTheLastUnitAndRefusesBeyondIt) {
  for (const BoundCase& c : bound_cases()) {
    SCOPED_TRACE(c.name);
    bool built = build_child_command_line(module, c.typed.c_str());
    std::wstring line = child_command_line;
    EXPECT_EQ(built, c.length > 0);
    EXPECT_EQ(line.size(), c.length) << "never cut short";
    if (c.length > 0) {
      EXPECT_EQ(line.substr(line.size() - 3), c.typed.substr(c.typed.size() - 3));
    }
  }
}
