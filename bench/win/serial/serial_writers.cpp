// Linked into the serial launcher images ahead of the launcher library: no writer threads, the
// decoding thread creates and writes every file itself, as the extraction did before it overlapped.
// Bench b sets these launchers against the shipped ones.
#include "testing/hooks.h"

int extraction_writers_for_tests = 0;
