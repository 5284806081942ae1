// The program entry: the C runtime parses the command line into wide arguments (without wildcard
// expansion) and the launcher's main routine does the rest.
#include "main/bootstrap.h"

// Read by MinGW-w64's start-up code: no expansion of * and ? in arguments.
extern "C" {
int _dowildcard = 0;
}

int wmain(int, wchar_t**) { return bootstrap_main(); }
