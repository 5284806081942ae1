// A DLL that imports_placeholder.dll imports; the host tests rewrite its name in the importer's
// import table to whatever DLL a case needs. Never packed or run itself.
__declspec(dllexport) int placeholder_function(void) { return 1; }
