// A module that tally loads at run time. Like a language's C extension, it imports the
// application's own shared library, helper.dll, which lies at the top of the application folder.
#include <stdio.h>

__declspec(dllimport) const char* helper_name(void);

__declspec(dllexport) const char* module_greeting(void) {
  static char text[128];
  snprintf(text, sizeof text, "%s, through %s", MODULE_NAME, helper_name());
  return text;
}
