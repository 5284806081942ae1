// Which imported DLLs count as part of Windows: every name of the checked-in list, in any ASCII
// letter case, and the API sets; the runtimes that a program must ship are not.
#include "app/dependencies.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

std::string upper(std::string text) {
  for (char& c : text) {
    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  }
  return text;
}

}  // namespace

TEST(SystemDlls, EveryListedNameIsKnownInAnyLetterCase) {
  std::ifstream list(SYSTEM_DLLS_FILE);
  ASSERT_TRUE(list) << "cannot read " << SYSTEM_DLLS_FILE;
  int names = 0;
  for (std::string name; std::getline(list, name);) {
    if (name.empty() || name[0] == '#') {
      continue;
    }
    ++names;
    EXPECT_TRUE(is_windows_system_dll(name)) << name;
    EXPECT_TRUE(is_windows_system_dll(upper(name))) << upper(name);
  }
  EXPECT_GT(names, 0);
}

TEST(SystemDlls, ApiSetsAreSystemAndShippedRuntimesAreNot) {
  const struct {
    const char* name;
    bool system;
  } cases[] = {
      {"api-ms-win-crt-runtime-l1-1-0.dll", true},
      {"API-MS-WIN-CORE-SYNCH-L1-2-0.DLL", true},
      {"ext-ms-win-ntuser-window-l1-1-0.dll", true},
      {"KERNEL32.dll", true},
      {"ucrtbase.dll", true},
      {"msvcp_win.dll", true},
      {"libgcc_s_seh-1.dll", false},
      {"libstdc++-6.dll", false},
      {"libwinpthread-1.dll", false},
      {"vcruntime140.dll", false},
      {"msvcp140.dll", false},
      {"msvcr120.dll", false},
      {"d3dx9_43.dll", false},
      {"xinput1_3.dll", false},
      {"zlib1.dll", false},
      {"api-ms-win", false},  // not a name of the set, only its start
      {"kernel32", false},    // a name without its extension is another name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_windows_system_dll(c.name), c.system) << c.name;
  }
}
