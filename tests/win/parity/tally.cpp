// tally: a small line-oriented interpreter, shaped like the programs people pack. It reads commands
// from standard input, one a line, prints results on standard output and complaints on standard
// error, and loads modules (DLLs) at run time, which import the application's own helper library.
//
//   print TEXT          TEXT on standard output
//   warn TEXT           TEXT on standard error
//   args                each argument after the program name, in brackets
//   load NAME           LoadLibraryW(NAME) as it is given, then the module's greeting
//   load-beside PATH    the same with PATH below the folder of this library
//   write FILE TEXT     FILE (relative to the current directory) holding TEXT and a line end
//   trap                from now on, Ctrl-C prints "interrupted" and ends the program with 130
//   ready               prints "ready" (a test waits for it before it interrupts the program)
//   exit N              ends with N
// At the end of its input it ends with 0; an unknown command ends it with 1.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Greeting = const char* (*)();

std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(size > 0 ? size - 1 : 0, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  return out;
}

void load(const std::wstring& path, const std::string& shown) {
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) {
    fprintf(stderr, "cannot load %s (error %lu)\n", shown.c_str(), GetLastError());
    return;
  }
  auto greeting = reinterpret_cast<Greeting>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "module_greeting")));
  printf("%s: %s\n", shown.c_str(), greeting == nullptr ? "(no greeting)" : greeting());
}

BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT) {
    return FALSE;
  }
  printf("interrupted\n");
  fflush(stdout);
  ExitProcess(130);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  std::wstring folder = own_path;
  folder.resize(folder.rfind(L'\\') + 1);
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, stdin) != nullptr) {
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    size_t space = line.find(' ');
    std::string command = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "print") {
      printf("%s\n", rest.c_str());
    } else if (command == "warn") {
      fprintf(stderr, "%s\n", rest.c_str());
    } else if (command == "args") {
      for (int i = 1; i < argc; ++i) {
        printf("[%s]\n", utf8(argv[i]).c_str());
      }
    } else if (command == "load") {
      load(wide(rest), rest);
    } else if (command == "load-beside") {
      load(folder + wide(rest), rest);
    } else if (command == "write") {
      size_t cut = rest.find(' ');
      FILE* file = _wfopen(wide(rest.substr(0, cut)).c_str(), L"w");
      if (file != nullptr) {
        fprintf(file, "%s\n", cut == std::string::npos ? "" : rest.substr(cut + 1).c_str());
        fclose(file);
      }
    } else if (command == "trap") {
      SetConsoleCtrlHandler(on_interrupt, TRUE);
    } else if (command == "ready") {
      printf("ready\n");
    } else if (command == "exit") {
      fflush(stdout);
      return atoi(rest.c_str());
    } else {
      fprintf(stderr, "tally: unknown command '%s'\n", command.c_str());
      return 1;
    }
    fflush(stdout);
    fflush(stderr);
  }
  return 0;
}
