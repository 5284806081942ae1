// notes.cpp: prints each line of data\notes.txt, which ships beside the program, with its number
// of words, and exits with the total; given arguments, it counts their words instead.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tally.h"

namespace {

// The program's own folder, where its data lies: packed, the folder it was unpacked into.
std::filesystem::path own_folder() {
  static wchar_t path[32768];
  DWORD length = GetModuleFileNameW(nullptr, path, 32768);
  return std::filesystem::path(std::wstring(path, length)).parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  int total = 0;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      total += tally_words(argv[i]);
    }
    std::cout << total << " words\n";
    return total;
  }
  std::ifstream notes(own_folder() / "data" / "notes.txt");
  if (!notes) {
    std::cerr << "notes: no data\\notes.txt beside the program\n";
    return 1;
  }
  for (std::string line; std::getline(notes, line);) {
    int words = tally_words(line.c_str());
    std::cout << words << "  " << line << '\n';
    total += words;
  }
  return total;
}
