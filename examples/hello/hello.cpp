// The example application: a DLL whose run_code shows what a packed application sees, then
// returns an exit code (the number after --exit, or 0).
//
// The launcher calls run_code(argc, argv, own_path) in its child process, with the files of the
// application folder unpacked next to this DLL.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  if (text == nullptr) {
    return "(not set)";
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring environment(const wchar_t* name) {
  wchar_t value[32768];
  DWORD length = GetEnvironmentVariableW(name, value, 32768);
  return length == 0 || length >= 32768 ? L"(not set)" : value;
}

// The data file travels in the payload as data\greeting.txt, beside this DLL.
std::string greeting(const wchar_t* own_path) {
  std::wstring path = own_path;
  path = path.substr(0, path.rfind(L'\\')) + L"\\data\\greeting.txt";
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) {
    return "(missing: " + utf8(path.c_str()) + ")";
  }
  char text[512];
  size_t size = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) {
    --size;
  }
  return std::string(text, size);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  int exit_code = 0;
  printf("Hello from a packed application.\n");
  printf("  my library:               %s\n", utf8(own_path).c_str());
  printf("  data file says:           %s\n", greeting(own_path).c_str());
  printf("  TALVEN_ORIGINAL_ARGV0:    %s\n",
         utf8(environment(L"TALVEN_ORIGINAL_ARGV0").c_str()).c_str());
  printf("  TALVEN_ONEFILE_DIRECTORY: %s\n",
         utf8(environment(L"TALVEN_ONEFILE_DIRECTORY").c_str()).c_str());
  printf("  arguments (%d):\n", argc);
  for (int i = 0; i < argc; ++i) {
    printf("    [%d] %s\n", i, utf8(argv[i]).c_str());
    if (wcscmp(argv[i], L"--exit") == 0 && i + 1 < argc) {
      exit_code = static_cast<int>(wcstol(argv[i + 1], nullptr, 10));
    }
  }
  printf("  returning %d\n", exit_code);
  fflush(stdout);
  return exit_code;
}
