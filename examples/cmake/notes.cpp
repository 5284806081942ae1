// notes.cpp: prints each line of data/notes.txt, which ships beside it, with its number of
// words, and exits with the total; given arguments, it counts their words instead.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tally.h"

namespace {

std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* dll_path) {
  int total = 0;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      total += tally_words(utf8(argv[i]).c_str());
    }
    std::cout << total << " words\n";
    return total;
  }
  std::ifstream notes(std::filesystem::path(dll_path).parent_path() / "data" / "notes.txt");
  if (!notes) {
    std::cerr << "notes: no data/notes.txt beside the program\n";
    return 1;
  }
  for (std::string line; std::getline(notes, line);) {
    int words = tally_words(line.c_str());
    std::cout << words << "  " << line << '\n';
    total += words;
  }
  return total;
}
