// Letter case as Windows folds file names: every code unit that has a simple upper-case form in the
// Basic Multilingual Plane takes it, as the file system's upcase table does. Built in, so that the
// packer folds alike on every host, whatever its locales, and the launcher without a locale call.
// Plain C++ with no platform headers, included by both sides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upper_case_detail {

struct UpperCaseRun {
  char16_t first, last;
  uint8_t stride;
  int32_t offset;
};

inline constexpr UpperCaseRun runs[] = {
#include "upper_case_table.inc"
};

}  // namespace upper_case_detail

// The upper-case form of one UTF-16 unit, or the unit itself when it has none.
inline constexpr char16_t upper_case_of(char16_t unit) {
  using upper_case_detail::runs;
  if (unit < 0x80) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit;
  }
  // The last run that starts at or before the unit.
  size_t low = 0, high = sizeof runs / sizeof runs[0];
  while (low < high) {
    size_t middle = (low + high) / 2;
    if (runs[middle].first <= unit) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == 0) {
    return unit;
  }
  const upper_case_detail::UpperCaseRun& run = runs[low - 1];
  return unit <= run.last && (unit - run.first) % run.stride == 0
             ? static_cast<char16_t>(unit + run.offset)
             : unit;
}
