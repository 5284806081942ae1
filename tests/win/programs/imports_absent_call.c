/* Linked into the program that cannot start: it imports absent.dll, which exists nowhere. */
__declspec(dllimport) int absent_function(void);

int call_absent_function(void) { return absent_function(); }
