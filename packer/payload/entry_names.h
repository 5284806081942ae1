// The names a payload may hold: what Windows can create and the payload can carry, and no two that
// Windows would take for one file or folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "entry_name_rule.h"

// `name` with letters folded as Windows compares names (simple upper-case mappings of the Basic
// Multilingual Plane, from a table built in, whatever the host's locale).
std::u16string fold_case(const std::u16string& name);

// Why a backslash-separated entry name cannot be written on Windows or held by the payload
// (reserved device name, forbidden character, trailing dot or space, empty component, 1024 units
// or more), or cannot be written exactly on the host (a lone UTF-16 surrogate), or nullopt when it
// is fine.
std::optional<std::string> entry_name_problem(const std::u16string& name);

// What `problem` (not none) says after a name: "has an empty path component" and the like.
std::string entry_name_problem_text(EntryNameProblem problem);

// Throws PackError naming the first name that Windows cannot create or the payload cannot hold
// (see entry_name_problem), two names that would land on one file or folder on Windows because
// they differ only in letter case, or a name shaped like a generated short (8.3) name (a '~' and a
// digit, as in LONGAP~1.DLL) beside a name that gets one generated, which it could stand for.
void check_entry_names(const std::vector<std::u16string>& names);
