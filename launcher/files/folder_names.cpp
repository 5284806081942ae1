/*
 * Parses folder names unit by unit, accepting only the exact widths and separators of each form.
 * The digit readers return the position after the number, or nullptr, and the parsers carry on
 * from there. Compile-time checks tie the prefix and the widths to the path template, the range of
 * process ids and the attempt limit.
 */
#include "files/folder_names.h"

#include <cwchar>
#include <iterator>

#include "paths/path_template.h"

namespace {

// 3 gives 999; from 20 digits on, the power of ten would overflow 64 bits.
constexpr uint64_t largest_with_digits(size_t digits) {
  uint64_t value = 1;
  for (size_t i = 0; i < digits; ++i) {
    value *= 10;
  }
  return value - 1;
}

// `length` must be at least `tail_length`, or the index wraps below zero.
constexpr bool ends_with(const wchar_t* text, size_t length, const wchar_t* tail,
                         size_t tail_length) {
  for (size_t i = 0; i < tail_length; ++i) {
    if (text[length - tail_length + i] != tail[i]) {
      return false;
    }
  }
  return true;
}

// What the sweep reads is what the default template writes.
constexpr wchar_t template_tail[] = L"\\onefile_{PID}_{TIME_US}_{RANDOM}";
static_assert(ends_with(default_path_template, std::size(default_path_template) - 1, template_tail,
                        std::size(template_tail) - 1));
static_assert(ends_with(L"\\onefile_", 9, extraction_directory_prefix,
                        std::size(extraction_directory_prefix) - 1));
// Every process id fits its digits, and every attempt cache mode makes fits the name's.
static_assert(largest_with_digits(process_id_digits) >= 0xFFFFFFFFull);
// Nine digits end at 999999999, below 4294967295, so ten is the narrowest width that works.
static_assert(largest_with_digits(process_id_digits - 1) < 0xFFFFFFFFull);
static_assert(cache_extraction_attempts >= 1 &&
              static_cast<uint64_t>(cache_extraction_attempts - 1) <=
                  largest_with_digits(staging_attempt_digits));

bool is_digit(wchar_t unit) { return unit >= L'0' && unit <= L'9'; }

bool is_lower_hex(wchar_t unit) { return is_digit(unit) || (unit >= L'a' && unit <= L'f'); }

// Reads 1 to `most` decimal digits at `p` into `value`; nullptr when there are none or more.
const wchar_t* read_decimal(const wchar_t* p, size_t most, uint64_t& value) {
  value = 0;
  size_t digits = 0;
  for (; is_digit(*p); ++p, ++digits) {
    // A digit beyond the limit fails the whole number: with `most` 3, "1234" is refused, not read
    // as 123.
    if (digits == most) {
      return nullptr;
    }
    value = value * 10 + static_cast<uint64_t>(*p - L'0');
  }
  return digits == 0 ? nullptr : p;
}

const wchar_t* read_process_id(const wchar_t* p, DWORD& process_id) {
  uint64_t value = 0;
  p = read_decimal(p, process_id_digits, value);
  // Ten digits can exceed 32 bits; unchecked, 4294967296 would be narrowed to process id 0.
  if (p == nullptr || value > 0xFFFFFFFFull) {
    return nullptr;
  }
  process_id = static_cast<DWORD>(value);
  return p;
}

}  // namespace

bool parse_extraction_directory_name(const wchar_t* name, DWORD& process_id) {
  constexpr size_t prefix_length = std::size(extraction_directory_prefix) - 1;
  if (wcsncmp(name, extraction_directory_prefix, prefix_length) != 0) {
    return false;
  }
  // `process_id` is written here, before the rest is checked, so it means something only when the
  // result is true.
  const wchar_t* p = read_process_id(name + prefix_length, process_id);
  if (p == nullptr || *p != L'_') {
    return false;
  }
  const wchar_t* time = p + 1;
  size_t digits = 0;
  while (is_digit(time[digits])) {
    ++digits;
  }
  if (digits != time_us_digits || time[digits] != L'_') {
    return false;
  }
  const wchar_t* random = time + digits + 1;
  return wcslen(random) == random_name_units && is_random_name(random);
}

bool is_extraction_directory_name(const wchar_t* name) {
  DWORD process_id = 0;
  return parse_extraction_directory_name(name, process_id);
}

bool is_version_name(const wchar_t* name) {
  size_t i = 0;
  for (; name[i] != L'\0'; ++i) {
    // A 33rd unit fails here, a shorter name at the final comparison.
    if (i >= cache_identity_units || !is_lower_hex(name[i])) {
      return false;
    }
  }
  return i == cache_identity_units;
}

void format_staging_name(wchar_t (&out)[staging_name_capacity], const wchar_t* identity,
                         DWORD process_id, uint64_t created, int attempt) {
  // Attempt 0 ends after the creation time and leaves the last argument unused; attempt 2 appends
  // ".2".
  swprintf(out, staging_name_capacity,
           attempt == 0 ? L"%.32ls~%lu~%016llx" : L"%.32ls~%lu~%016llx.%d", identity,
           static_cast<unsigned long>(process_id), static_cast<unsigned long long>(created),
           attempt);
}

bool parse_staging_name(const wchar_t* name, DWORD& process_id, uint64_t& created) {
  for (size_t i = 0; i < cache_identity_units; ++i) {
    // The terminator is no hexadecimal digit, so a short name ends here before anything past it is
    // read.
    if (!is_lower_hex(name[i])) {
      return false;
    }
  }
  const wchar_t* p = name + cache_identity_units;
  if (*p++ != L'~') {
    return false;
  }
  p = read_process_id(p, process_id);
  if (p == nullptr || *p++ != L'~') {
    return false;
  }
  created = 0;
  int digits = 0;
  // Sixteen digits fill the 64 bits exactly; a seventeenth stays at `p` and fails the tests below.
  for (; is_lower_hex(*p) && digits < 16; ++p, ++digits) {
    created = created << 4 | static_cast<uint64_t>(*p <= L'9' ? *p - L'0' : *p - L'a' + 10);
  }
  if (digits != 16) {
    return false;
  }
  if (*p == L'.') {
    // Attempts are written from 1 on, without leading zeros.
    uint64_t attempt = 0;
    // Refuses ".0" and ".01", which are never written; the number itself is not passed on.
    if (p[1] == L'0' || (p = read_decimal(p + 1, staging_attempt_digits, attempt)) == nullptr) {
      return false;
    }
  }
  return *p == L'\0';
}
