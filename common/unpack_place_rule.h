// What makes an --unpack-to template one that the launcher may unpack under: a template that
// expands to the same absolute folder in every process of a user on a machine. talven-pack refuses
// any other when it packs, and the launcher refuses any other in its launch record, so that an
// edited record cannot send it to the current folder, outside the place or to a folder per process.
// Included by both sides (16-bit wchar_t on Windows, char16_t on the host); plain C++ with no
// platform headers, no allocation.
#pragma once

#include <cstddef>

#include "entry_name_rule.h"

// The first thing wrong with a template as the record holds it: backslashes only, no trailing one
// but a drive root's.
enum class UnpackPlaceProblem {
  none,
  empty,
  close_without_open,        // a '}' before any '{'
  open_without_close,        // a '{' without its '}'
  changing_token,            // {PID}, {RANDOM}, {TIME_US}, {TIME}
  program_token,             // {PROGRAM}, the launcher file itself
  unknown_token,             // any name outside the tokens, in another letter case too
  token_after_start,         // a token anywhere but at the very start
  not_absolute,              // neither a place token, a drive (D:\) nor a share first
  no_share,                  // "\\server" without a share
  no_backslash_after_token,  // "{TEMP}x"; only {PROGRAM_BASE} may go on without one
  dot_component,             // a "." or ".." component
  bad_component,             // a component Windows cannot create (see `component`)
};

struct UnpackPlaceVerdict {
  UnpackPlaceProblem problem = UnpackPlaceProblem::none;
  EntryNameProblem component = EntryNameProblem::none;  // for bad_component
  size_t token_start = 0;                               // the token's name, for the token problems
  size_t token_length = 0;                              // (without its braces)
};

namespace unpack_place_rule_detail {

template <typename Unit>
constexpr bool names(const Unit* text, size_t length, const char16_t* name) {
  size_t i = 0;
  for (; i < length && name[i] != u'\0'; ++i) {
    if (static_cast<char16_t>(text[i]) != name[i]) {
      return false;
    }
  }
  return i == length && name[i] == u'\0';
}

template <typename Unit>
constexpr bool starts_with(const Unit* text, size_t length, const char16_t* prefix) {
  for (size_t i = 0; prefix[i] != u'\0'; ++i) {
    if (i >= length || static_cast<char16_t>(text[i]) != prefix[i]) {
      return false;
    }
  }
  return true;
}

template <typename Unit>
constexpr size_t find(const Unit* text, size_t length, char16_t unit, size_t from) {
  for (size_t i = from; i < length; ++i) {
    if (static_cast<char16_t>(text[i]) == unit) {
      return i;
    }
  }
  return length;
}

// Whether `component` (`length` units) is "." or "..".
template <typename Unit>
constexpr bool is_dot_component(const Unit* component, size_t length) {
  return names(component, length, u".") || names(component, length, u"..");
}

}  // namespace unpack_place_rule_detail

// The verdict on the `length` units of `place`. The length limit is the caller's.
template <typename Unit>
constexpr UnpackPlaceVerdict unpack_place_rule_problem(const Unit* place, size_t length) {
  static_assert(sizeof(Unit) == 2, "templates are checked in UTF-16 code units");
  using namespace unpack_place_rule_detail;
  UnpackPlaceVerdict verdict;
  auto refuse = [&verdict](UnpackPlaceProblem problem) {
    verdict.problem = problem;
    return verdict;
  };
  if (length == 0) {
    return refuse(UnpackPlaceProblem::empty);
  }
  // Tokens: each {NAME} a folder that is the same in every process of this user and machine; only
  // the first can stand in the place's path, since each is an absolute path.
  const char16_t* const places[] = {u"TEMP", u"HOME", u"CACHE_DIR", u"PROGRAM_DIR",
                                    u"PROGRAM_BASE"};
  const char16_t* const changing[] = {u"PID", u"RANDOM", u"TIME_US", u"TIME"};
  size_t token_end = 0;  // past the first token's '}', when the place starts with one
  for (size_t i = 0; i < length; ++i) {
    char16_t unit = static_cast<char16_t>(place[i]);
    if (unit == u'}') {
      return refuse(UnpackPlaceProblem::close_without_open);
    }
    if (unit != u'{') {
      continue;
    }
    size_t end = find(place, length, u'}', i);
    if (end == length) {
      return refuse(UnpackPlaceProblem::open_without_close);
    }
    verdict.token_start = i + 1;
    verdict.token_length = end - i - 1;
    const Unit* name = place + verdict.token_start;
    bool known = false;
    for (const char16_t* token : places) {
      known = known || names(name, verdict.token_length, token);
    }
    for (const char16_t* token : changing) {
      if (names(name, verdict.token_length, token)) {
        return refuse(UnpackPlaceProblem::changing_token);
      }
    }
    if (names(name, verdict.token_length, u"PROGRAM")) {
      return refuse(UnpackPlaceProblem::program_token);
    }
    if (!known) {
      return refuse(UnpackPlaceProblem::unknown_token);
    }
    if (i != 0) {
      return refuse(UnpackPlaceProblem::token_after_start);
    }
    token_end = end + 1;
    i = end;
  }
  verdict.token_start = verdict.token_length = 0;

  // The rest must be an absolute folder: after a place token, or from a drive or a share.
  size_t first = 0;
  if (token_end != 0) {
    first = token_end;
  } else if (length >= 3 && place[1] == u':' && place[2] == u'\\' &&
             ((place[0] >= u'A' && place[0] <= u'Z') || (place[0] >= u'a' && place[0] <= u'z'))) {
    first = 3;
  } else if (starts_with(place, length, u"\\\\") && !starts_with(place, length, u"\\\\?\\") &&
             !starts_with(place, length, u"\\\\.\\")) {
    size_t server_end = find(place, length, u'\\', 2);
    size_t share_end = server_end == length ? length : find(place, length, u'\\', server_end + 1);
    if (server_end == length || server_end == 2 || share_end == server_end + 1) {
      return refuse(UnpackPlaceProblem::no_share);
    }
    first = 2;
  } else {
    return refuse(UnpackPlaceProblem::not_absolute);
  }
  if (token_end != 0 && first < length) {
    if (place[first] == u'\\') {
      ++first;
    } else if (starts_with(place, length, u"{PROGRAM_BASE}")) {
      // {PROGRAM_BASE}.files: a folder beside the executable, named after it. The executable's name
      // comes first in that component, so the rest cannot make it a device's.
      size_t cut = find(place, length, u'\\', first);
      verdict.component = entry_name_rule_problem(place + first, cut - first);
      if (verdict.component != EntryNameProblem::none &&
          verdict.component != EntryNameProblem::reserved_device) {
        return refuse(UnpackPlaceProblem::bad_component);
      }
      verdict.component = EntryNameProblem::none;
      first = cut == length ? length : cut + 1;
    } else {
      return refuse(UnpackPlaceProblem::no_backslash_after_token);
    }
  }
  if (first < length) {
    for (size_t start = first; start <= length;) {
      size_t end = find(place, length, u'\\', start);
      if (is_dot_component(place + start, end - start)) {
        return refuse(UnpackPlaceProblem::dot_component);
      }
      start = end + 1;
    }
    verdict.component = entry_name_rule_problem(place + first, length - first);
    if (verdict.component != EntryNameProblem::none) {
      return refuse(UnpackPlaceProblem::bad_component);
    }
  }
  return verdict;
}
