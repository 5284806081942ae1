// The plain, unpacked form of a test application. Copied into the application's folder as NAME.exe
// beside the entry NAME.dll, it loads NAME.dll from its own folder as any program loads a library
// of its folder, and calls its run_code with its own arguments and the library's path, as the
// launcher's child does. What it prints, returns and writes is what a packed launcher must give.
#include <windows.h>

#include <cstdio>
#include <string>

using RunCode = int (*)(int argc, wchar_t** argv, const wchar_t* library_path);

// Read by MinGW-w64's start-up code: no expansion of * and ? in arguments, as in the launcher.
extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t** argv) {
  static wchar_t own_path[32768];
  DWORD length = GetModuleFileNameW(nullptr, own_path, 32768);
  std::wstring library(own_path, length);
  library.replace(library.size() - 4, 4, L".dll");
  HMODULE module = LoadLibraryW(library.c_str());
  if (module == nullptr) {
    fprintf(stderr, "host: cannot load the application library (error %lu)\n", GetLastError());
    return 125;
  }
  auto run_code =
      reinterpret_cast<RunCode>(reinterpret_cast<void (*)()>(GetProcAddress(module, "run_code")));
  if (run_code == nullptr) {
    fprintf(stderr, "host: the application library has no run_code\n");
    return 125;
  }
  return run_code(argc, argv, library.c_str());
}
