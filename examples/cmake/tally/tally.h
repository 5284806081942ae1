// tally.h: the library the notes program uses, a DLL of its own.
#pragma once

#ifdef TALLY_BUILD
#define TALLY_API __declspec(dllexport)
#else
#define TALLY_API __declspec(dllimport)
#endif

// The number of words (runs of characters other than spaces and tabs) in `text`.
TALLY_API int tally_words(const char* text);
