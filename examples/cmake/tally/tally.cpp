// tally.cpp: counts words; built as tally.dll.
#include "tally.h"

#include <string_view>

int tally_words(const char* text) {
  int words = 0;
  bool inside = false;
  for (char c : std::string_view(text)) {
    bool blank = c == ' ' || c == '\t';
    words += !blank && !inside;
    inside = !blank;
  }
  return words;
}
