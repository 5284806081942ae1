// What messages and --list show of a name: control characters and text-reordering characters
// escaped, bytes that are not UTF-8 escaped, everything else as it is.
#include "host/printable.h"

#include <gtest/gtest.h>

namespace {

TEST(Printable, EscapesWhatATerminalWouldActOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"data\\greeting.txt", "data\\greeting.txt"},  // the separator stays readable
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80",
       "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"a\nb", "a\\x0Ab"},
      {"a\rb\tc", "a\\x0Db\\x09c"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"a\x7f", "a\\x7F"},
      {"a\xc2\x9b"
       "31m",
       "a\\u009B31m"},                                     // CSI as a C1 character
      {"evil\xe2\x80\xaegnp.exe", "evil\\u202Egnp.exe"},   // right-to-left override
      {"a\xe2\x81\xa6x\xe2\x81\xa9", "a\\u2066x\\u2069"},  // isolates
      {"a\xe2\x80\x8f", "a\\u200F"},                       // right-to-left mark
      {"a\xe2\x80\xa8"
       "b",
       "a\\u2028b"},  // line separator
      {"\xff.txt", "\\xFF.txt"},
      {"a\x9b"
       "31m",
       "a\\x9B31m"},                         // a lone C1 byte is no UTF-8
      {"\xc3", "\\xC3"},                     // cut short
      {"\xc0\xaf", "\\xC0\\xAF"},            // overlong
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},   // a surrogate
      {"\xe2\x80\xafok", "\xe2\x80\xafok"},  // narrow no-break space is fine
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(printable(text), shown) << shown;
  }
}

}  // namespace
