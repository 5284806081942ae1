#include "text/bounded_text.h"

#include <cwchar>

#include "diagnostics/diagnostics.h"

BoundedText bounded_text_at_end(wchar_t* buffer, size_t capacity) {
  return {buffer, capacity, wcsnlen(buffer, capacity)};
}

bool append_if_fits(BoundedText& out, const wchar_t* text, size_t count) {
  // Written so that no sum can wrap: the text and its terminator must fit what is left.
  if (out.length >= out.capacity || count >= out.capacity - out.length) {
    return false;
  }
  wmemcpy(out.units + out.length, text, count);
  out.length += count;
  out.units[out.length] = L'\0';
  return true;
}

void append_or_end(BoundedText& out, const wchar_t* text, size_t count) {
  if (!append_if_fits(out, text, count)) {
    abnormal_end();
  }
}

void append_or_end(BoundedText& out, const wchar_t* text) {
  append_or_end(out, text, wcslen(text));
}
