// The "\\?\" form of a path and when a creating call gets it.
#include "files/long_path.h"

#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "process.h"
#include "scenario.h"

// Checks that to_long_form writes the prefixed form of a path into a caller's buffer and that
// path_for_call uses it only from a given limit on. A UNC path swaps its two leading backslashes
// for the UNC prefix, and a path already in long form comes out unchanged. Too small a buffer
// makes to_long_form return false but makes path_for_call end the process, so that last case runs
// as a scenario.
TEST(LongForm, PrefixesEachKindOfAbsolutePath) {
  struct Case {
    const wchar_t* path;
    const wchar_t* long_form;
  };
  const Case cases[] = {
      {L"C:\\Temp\\x", L"\\\\?\\C:\\Temp\\x"},
      {L"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      {L"\\\\?\\C:\\Temp\\x", L"\\\\?\\C:\\Temp\\x"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\.\\C:\\Temp\\x", L"\\\\?\\C:\\Temp\\x"},
  };
  for (const Case& c : cases) {
    wchar_t out[64];
    EXPECT_TRUE(to_long_form(c.path, out, 64)) << narrow(c.path);
    EXPECT_STREQ(out, c.long_form);
  }
}

TEST(LongForm, ThatDoesNotFitIsRefusedAndLeavesNothing) {
  // "\\?\C:\x" needs 9 units with its terminator.
  wchar_t out[9];
  EXPECT_TRUE(to_long_form(L"C:\\x", out, 9));
  EXPECT_STREQ(out, L"\\\\?\\C:\\x");
  EXPECT_FALSE(to_long_form(L"C:\\x", out, 8));
  EXPECT_STREQ(out, L"");
}

TEST(PathForCall, PlainBelowTheLimitLongFromIt) {
  wchar_t buffer[512];
  for (size_t length : {247u, 248u, 259u, 260u}) {
    SCOPED_TRACE(length);
    std::wstring path = L"C:\\" + std::wstring(length - 3, L'p');
    for (size_t limit : {plain_directory_limit, plain_file_limit}) {
      const wchar_t* given = path_for_call(path.c_str(), limit, buffer, 512);
      if (length < limit) {
        // Comparing pointers, not text, proves that a short path is handed back uncopied, while
        // from the limit on the result is the caller's buffer.
        EXPECT_EQ(given, path.c_str());
      } else {
        EXPECT_EQ(given, buffer);
        EXPECT_EQ(std::wstring(given), L"\\\\?\\" + path);
      }
    }
  }
}

TALVEN_SCENARIO(long_form_beyond_buffer) {
  wchar_t buffer[8];
  path_for_call((L"C:\\" + std::wstring(300, L'p')).c_str(), plain_file_limit, buffer, 8);
  return 0;
}

TEST(PathForCall, EndsAbnormallyRatherThanCutTheLongForm) {
  expect_abnormal_end(run_scenario("long_form_beyond_buffer"));
}
