// The one rule for writing into the launcher's fixed UTF-16 buffers: a text is appended whole,
// with its terminator, or not at all. Nothing is ever cut short.
#pragma once

#include <cstddef>

// A NUL-terminated UTF-16 string being built in a fixed buffer.
struct BoundedText {
  wchar_t* units;   // the buffer
  size_t capacity;  // its size in units, terminator included
  size_t length;    // units of text before the terminator
};

// The text already in `buffer` (NUL-terminated, within `capacity` units), ready to be continued.
BoundedText bounded_text_at_end(wchar_t* buffer, size_t capacity);

// Appends `count` units of `text` and a terminator. False, with nothing written, when they would
// not fit.
[[nodiscard]] bool append_if_fits(BoundedText& out, const wchar_t* text, size_t count);

// The same for a whole NUL-terminated text, ending the process abnormally (no message) when it
// would not fit: for buffers that every input the launcher accepts fits.
void append_or_end(BoundedText& out, const wchar_t* text, size_t count);
void append_or_end(BoundedText& out, const wchar_t* text);
