// The application's shared library that its modules import.
__declspec(dllexport) const char* helper_name(void) { return "the helper"; }
