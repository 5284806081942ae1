// Alone in its object file so that a build can link its own definition first and fix another
// writer count (the benchmarks' serial launchers define it as 0); the library's is then never
// pulled in.
#include "testing/hooks.h"

int extraction_writers_for_tests = -1;
