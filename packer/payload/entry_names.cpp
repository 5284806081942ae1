#include "payload/entry_names.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "entry_name_rule.h"
#include "host/pack_error.h"
#include "host/utf16.h"
#include "payload_format.h"
#include "upper_case.h"

namespace {

// Whether `component` (folded to upper case) is a valid 8.3 name: one to eight characters, then
// optionally a dot and one to three, none of them a space, a dot or one of the characters that
// short names cannot hold. Such a name is its own short name; any other gets one generated.
bool is_short_name(const std::u16string& component) {
  size_t dot = component.find(u'.');
  size_t base = dot == std::u16string::npos ? component.size() : dot;
  size_t extension = dot == std::u16string::npos ? 0 : component.size() - dot - 1;
  if (base == 0 || base > 8 || extension > 3 || (dot != std::u16string::npos && extension == 0)) {
    return false;
  }
  for (size_t i = 0; i < component.size(); ++i) {
    char16_t c = component[i];
    if (i != dot && (c <= u' ' || c >= 0x7F ||
                     std::u16string_view(u".\"+[]:;|=,\\/").find(c) != std::u16string_view::npos)) {
      return false;
    }
  }
  return true;
}

// Whether `component` (folded) has the shape of a generated short name: a valid 8.3 name whose
// base holds a '~' followed by a digit, as in LONGAP~1.DLL or LO1A2B~1.DLL.
bool looks_like_generated_short_name(const std::u16string& component) {
  if (!is_short_name(component)) {
    return false;
  }
  size_t base = component.find(u'.');
  for (size_t i = 0; i + 1 < std::min(base, component.size()); ++i) {
    if (component[i] == u'~' && component[i + 1] >= u'0' && component[i + 1] <= u'9') {
      return true;
    }
  }
  return false;
}

// Throws PackError when a component shaped like a generated short name sits in a folder beside
// another entry that gets a short name generated: Windows may resolve the one to the other's file.
void check_short_name_aliases(const std::map<std::u16string, std::string>& files_by_folded) {
  // folder (folded, with its trailing backslash) -> its components, each with a name that shows it
  std::map<std::u16string, std::map<std::u16string, std::string>> components;
  for (const auto& [folded, shown] : files_by_folded) {
    size_t start = 0;
    for (size_t cut = folded.find(u'\\');; cut = folded.find(u'\\', start)) {
      std::u16string folder = folded.substr(0, start);
      std::u16string component =
          folded.substr(start, cut == std::u16string::npos ? cut : cut - start);
      components[folder].emplace(component, shown);
      if (cut == std::u16string::npos) {
        break;
      }
      start = cut + 1;
    }
  }
  for (const auto& [folder, names] : components) {
    for (const auto& [alias, alias_shown] : names) {
      if (!looks_like_generated_short_name(alias)) {
        continue;
      }
      for (const auto& [other, other_shown] : names) {
        if (other != alias && !is_short_name(other)) {
          throw PackError("the file '" + alias_shown +
                          "' has a name shaped like a short (8.3) name, which Windows may take for "
                          "the short name of '" +
                          other_shown + "'");
        }
      }
    }
  }
}

}  // namespace

// Letter-case folding as Windows compares names (`upper_case_of`), the same on every host.
std::u16string fold_case(const std::u16string& name) {
  std::u16string folded = name;
  for (char16_t& c : folded) {
    c = upper_case_of(c);
  }
  return folded;
}

namespace {

// The first unit of `name` that is half of a surrogate pair without its other half.
std::optional<char16_t> lone_surrogate(const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t unit = name[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      return unit;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> entry_name_problem(const std::u16string& name) {
  if (name.size() > payload_max_name_units) {
    return "is " + std::to_string(name.size()) + " UTF-16 units long; the limit is " +
           std::to_string(payload_max_name_units);
  }
  // Windows takes such a name as it is, but no UTF-8 name on the host can hold it: written here it
  // would become U+FFFD, which two such names could share, and differ from the launcher's file.
  if (std::optional<char16_t> lone = lone_surrogate(name)) {
    char unit[8];
    snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(*lone));
    return std::string("holds a lone UTF-16 surrogate (U+") + unit +
           "), which no file name on this host can hold";
  }
  EntryNameProblem problem = entry_name_rule_problem(name.data(), name.size());
  if (problem == EntryNameProblem::none) {
    return std::nullopt;
  }
  return entry_name_problem_text(problem);
}

std::string entry_name_problem_text(EntryNameProblem problem) {
  switch (problem) {
    case EntryNameProblem::none:
      break;
    case EntryNameProblem::empty_component:
      return std::string("has an empty path component");
    case EntryNameProblem::forbidden_character:
      return std::string("contains a character that Windows does not allow in names");
    case EntryNameProblem::trailing_dot_or_space:
      return std::string("ends a component in a dot or a space, which Windows drops");
    case EntryNameProblem::reserved_device:
      return std::string("uses a name that Windows reserves for a device");
  }
  return std::string("is not a plain relative path");
}

void check_entry_names(const std::vector<std::u16string>& names) {
  // Names Windows cannot create, and names that would land on one file or folder there.
  std::map<std::u16string, std::string> files_by_folded, folders_by_folded;
  for (const std::u16string& name : names) {
    std::string shown = utf16_to_utf8(name);
    if (auto problem = entry_name_problem(name)) {
      throw PackError("the file '" + shown + "' " + *problem);
    }
    std::u16string folded = fold_case(name);
    auto [at, inserted] = files_by_folded.emplace(folded, shown);
    if (!inserted) {
      throw PackError("the files '" + at->second + "' and '" + shown +
                      "' differ only in letter case");
    }
    for (size_t cut = folded.find(u'\\'); cut != std::u16string::npos;
         cut = folded.find(u'\\', cut + 1)) {
      folders_by_folded.emplace(folded.substr(0, cut), shown);
    }
  }
  for (const auto& [folded, shown] : files_by_folded) {
    if (auto folder = folders_by_folded.find(folded); folder != folders_by_folded.end()) {
      throw PackError("the file '" + shown + "' and the folder of '" + folder->second +
                      "' differ only in letter case");
    }
  }
  check_short_name_aliases(files_by_folded);
}
