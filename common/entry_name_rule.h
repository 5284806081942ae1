// What makes an entry name one that the launcher may create below its extraction directory and
// that talven-pack may therefore write: a plain relative path of ordinary components. Included by
// both sides (16-bit wchar_t on Windows, char16_t on the host); plain C++ with no platform headers,
// no allocation: the launcher checks names before anything else is set up.
#pragma once

#include <cstddef>

// The first thing wrong with an entry name, component by component from the left.
enum class EntryNameProblem {
  none,
  empty_component,        // "", "\a", "a\\b", "a\"
  forbidden_character,    // a control character or one of < > : " / | ? *
  trailing_dot_or_space,  // Windows drops them; "." and ".." end in a dot too
  reserved_device,        // CON, NUL, COM1... with or without an extension
};

namespace entry_name_rule_detail {

inline constexpr bool is_forbidden_unit(char16_t c) {
  if (c < 0x20) {
    return true;
  }
  const char16_t forbidden_units[] = {u'<', u'>', u':', u'"', u'/', u'|', u'?', u'*'};
  for (char16_t forbidden : forbidden_units) {
    if (c == forbidden) {
      return true;
    }
  }
  return false;
}

inline constexpr char16_t ascii_upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

// Whether `device` is the ASCII upper-case form of the `length` units at `base`.
template <typename Unit>
constexpr bool names_device(const Unit* base, size_t length, const char16_t* device) {
  size_t i = 0;
  for (; i < length && device[i] != u'\0'; ++i) {
    if (ascii_upper(static_cast<char16_t>(base[i])) != device[i]) {
      return false;
    }
  }
  return i == length && device[i] == u'\0';
}

// The part before the first dot, less trailing spaces, names a device on Windows: "nul.txt" and
// "COM1 .log" are the devices too. COM and LPT take a digit, and Windows counts the superscripts
// one to three as digits.
template <typename Unit>
constexpr bool is_reserved_device(const Unit* component, size_t length) {
  size_t base = 0;
  while (base < length && static_cast<char16_t>(component[base]) != u'.') {
    ++base;
  }
  while (base > 0 && static_cast<char16_t>(component[base - 1]) == u' ') {
    --base;
  }
  const char16_t* const devices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
  for (const char16_t* device : devices) {
    if (names_device(component, base, device)) {
      return true;
    }
  }
  if (base != 4 || !(names_device(component, 3, u"COM") || names_device(component, 3, u"LPT"))) {
    return false;
  }
  char16_t digit = static_cast<char16_t>(component[3]);
  return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
         digit == u'\u00B3';
}

}  // namespace entry_name_rule_detail

// What is wrong with the `length` units of `name`, components separated by single backslashes,
// or EntryNameProblem::none when it is a plain relative path that stays inside the directory it is
// created in and names an ordinary file there. The length limit is the caller's.
template <typename Unit>
constexpr EntryNameProblem entry_name_rule_problem(const Unit* name, size_t length) {
  static_assert(sizeof(Unit) == 2, "entry names are checked in UTF-16 code units");
  using namespace entry_name_rule_detail;
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < length && static_cast<char16_t>(name[end]) != u'\\') {
      ++end;
    }
    if (end == start) {
      return EntryNameProblem::empty_component;
    }
    for (size_t i = start; i < end; ++i) {
      if (is_forbidden_unit(static_cast<char16_t>(name[i]))) {
        return EntryNameProblem::forbidden_character;
      }
    }
    char16_t last = static_cast<char16_t>(name[end - 1]);
    if (last == u'.' || last == u' ') {
      return EntryNameProblem::trailing_dot_or_space;
    }
    if (is_reserved_device(name + start, end - start)) {
      return EntryNameProblem::reserved_device;
    }
    if (end == length) {
      return EntryNameProblem::none;
    }
    start = end + 1;
  }
}
