// Which entry names talven-pack refuses: names Windows cannot create or the payload cannot hold,
// and names that would land on one file or folder because Windows ignores letter case.
#include "payload/entry_names.h"

#include <gtest/gtest.h>

#include "app/app_folder.h"

namespace {

constexpr const char* fine = nullptr;
constexpr const char* reserved = "reserves for a device";
constexpr const char* forbidden = "does not allow";
constexpr const char* trailing = "dot or a space";
constexpr const char* too_long = "the limit is 1023";
constexpr const char* empty_part = "empty path component";
// Written on the host as U+FFFD before, so that two such names could land on one file.
constexpr const char* lone = "lone UTF-16 surrogate";

struct NameCase {
  std::u16string name;
  const char* problem;  // a part of the reason, or nullptr when the name is fine
};

std::u16string units(size_t count) {
  std::u16string name;
  while (name.size() + 201 < count) {
    name += std::u16string(200, u'a') + u'\\';
  }
  return name + std::u16string(count - name.size(), u'b');
}

TEST(EntryNames, RefusesWhatWindowsCannotCreateOrThePayloadCannotHold) {
  const NameCase cases[] = {
      {u"app.dll", fine},
      {u"data\\greeting.txt", fine},
      {u" leading space", fine},
      {u".hidden", fine},
      {u"x.con", fine},
      {u"CONSOLE", fine},
      {u"NULL.txt", fine},
      {u"COM10", fine},
      {u"LPT", fine},
      {u"\u00e9t\u00e9\\\u65e5\u672c.txt", fine},
      {u"\U0001F600.txt", fine},  // a surrogate pair
      {u"CON", reserved},
      {u"con", reserved},
      {u"Prn.txt", reserved},
      {u"nul.tar.gz", reserved},
      {u"AUX .log", reserved},  // spaces before the extension do not help
      {u"data\\aux\\x.txt", reserved},
      {u"COM1", reserved},
      {u"com9.log", reserved},
      {u"COM0", reserved},
      {u"LPT5", reserved},
      {u"LPT\u00b9", reserved},  // superscript one counts as a digit
      {u"COM\u00b3.txt", reserved},
      {u"CONIN$", reserved},
      {u"conout$.txt", reserved},
      {u"CON ", trailing},
      {u"a<b", forbidden},
      {u"a>b", forbidden},
      {u"a:b", forbidden},
      {u"a\"b", forbidden},
      {u"a/b", forbidden},
      {u"a|b", forbidden},
      {u"a?b", forbidden},
      {u"a*b", forbidden},
      {u"a\u0001b", forbidden},
      {u"dir\\a\u001fb", forbidden},
      {u"notes.", trailing},
      {u"notes ", trailing},
      {std::u16string(u"a") + char16_t(0xD800) + u".txt", lone},
      {std::u16string(u"a") + char16_t(0xDC00), lone},
      {std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800), lone},  // a pair the wrong way round
      {std::u16string(1, char16_t(0xD83D)) + u"\\x.txt", lone},
      {u"dir.\\x", trailing},
      {u"dir \\x", trailing},
      {u"a\\..\\b", trailing},
      {u"a\\.\\b", trailing},
      {u"a\\\\b", empty_part},
      {u"\\a", empty_part},
      {u"a\\", empty_part},
      {units(1023), fine},
      {units(1024), too_long},
      {std::u16string(1024, u'a'), too_long},
      {units(1100), too_long},
  };
  for (const NameCase& c : cases) {
    std::optional<std::string> problem = entry_name_problem(c.name);
    std::string shown = utf16_to_utf8(c.name).substr(0, 40);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt) << shown;
    } else {
      ASSERT_TRUE(problem.has_value()) << shown << " should be refused";
      EXPECT_NE(problem->find(c.problem), std::string::npos) << shown << ": " << *problem;
    }
  }
}

struct NamesCase {
  std::vector<std::u16string> names;
  const char* problem;  // a part of the reason, or nullptr when the names are fine together
};

TEST(EntryNames, RefusesNamesThatWindowsWouldTakeForAnother) {
  const NamesCase cases[] = {
      {{u"app.dll", u"a.txt", u"b.txt"}, fine},
      {{u"A.txt", u"a.txt"}, "'A.txt' and 'a.txt' differ only in letter case"},
      {{u"dir\\A.txt", u"DIR\\a.txt"}, "differ only in letter case"},
      {{u"\u00c4.txt", u"\u00e4.txt"}, "differ only in letter case"},  // A and a with diaeresis
      {{u"\u0416", u"\u0436"}, "differ only in letter case"},          // Cyrillic zhe
      {{u"\u03a3", u"\u03c3"}, "differ only in letter case"},          // sigma
      {{u"\u03c3", u"\u03c2"}, "differ only in letter case"},          // final sigma
      // Folders that differ only in case are one folder on Windows, which is harmless.
      {{u"DIR\\a.txt", u"dir\\b.txt"}, fine},
      {{u"Data", u"data\\x.txt"}, "the file 'Data' and the folder of 'data\\x.txt'"},
      {{u"a\\B", u"A\\b\\c"}, "the folder of"},
      // No simple upper-case form, or already upper case: different names on Windows.
      {{u"\u00df", u"SS"}, fine},
      {{u"k", u"\u212a"}, fine},  // Kelvin sign
      // The first refused name is reported, before any comparison.
      {{u"ok", u"CON"}, "'CON' uses a name"},
      // A name shaped like a generated short name could stand for a long name beside it: Windows
      // would write the second entry into the first's file.
      {{u"longapplication.dll", u"LONGAP~1.DLL"},
       "'LONGAP~1.DLL' has a name shaped like a short (8.3) name, which Windows may take for the "
       "short name of 'longapplication.dll'"},
      {{u"longapplication.dll", u"longap~1.dll"}, "shaped like a short (8.3) name"},
      {{u"longapplication.dll", u"LO1A2B~1.DLL"}, "shaped like a short (8.3) name"},
      {{u"app.dll", u"data\\long name.txt", u"data\\LONGNA~1.TXT"}, "shaped like a short"},
      {{u"long folder\\a.txt", u"LONGFO~1\\b.txt"}, "shaped like a short"},
      {{u"longapplication.dll", u"x~1"}, "shaped like a short"},
      // Nothing beside it gets a short name generated, or it is not shaped like one.
      {{u"app.dll", u"LONGAP~1.DLL"}, fine},
      {{u"app.dll", u"sub\\LONGNA~1.TXT", u"other\\long name.txt"}, fine},
      {{u"longapplication.dll", u"a~b.dll"}, fine},
      {{u"longapplication.dll", u"longname~1.dll"}, fine},
      {{u"longapplication.dll", u"LONG~1.DLLX"}, fine},
  };
  for (const NamesCase& c : cases) {
    std::string shown;
    for (const std::u16string& name : c.names) {
      shown.append(1, '\'').append(utf16_to_utf8(name)).append("' ");
    }
    if (c.problem == nullptr) {
      EXPECT_NO_THROW(check_entry_names(c.names)) << shown;
    } else {
      try {
        check_entry_names(c.names);
        ADD_FAILURE() << shown << "should be refused";
      } catch (const PackError& error) {
        EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos)
            << shown << ": " << error.what();
      }
    }
  }
}

TEST(EntryNames, ConvertsBetweenUtf8AndUtf16) {
  EXPECT_EQ(utf8_to_utf16("a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"), u"a\u00e9\u65e5\U0001F600");
  EXPECT_EQ(utf16_to_utf8(u"a\u00e9\u65e5\U0001F600"), "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80");
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    EXPECT_THROW(utf8_to_utf16(bad), PackError) << "bytes: " << bad;
  }
}

}  // namespace
