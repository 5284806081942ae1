#include "payload/launch_mode.h"

#include <cstring>

#include "diagnostics/diagnostics.h"
#include "entry_name_rule.h"
#include "payload/attached_data.h"
#include "unpack_place_rule.h"

const LaunchRecord* launch_record_source = attached_data().record;

const LaunchRecord& launch_record() {
  // Without a payload section, no record: temporary mode, which then fails on the missing block.
  static const LaunchRecord none = {};
  return launch_record_source != nullptr ? *launch_record_source : none;
}

namespace {

// The length of a text field, or -1 when it has no terminator or a unit that `allowed` refuses.
template <typename Allowed>
int text_length(const uint16_t* field, size_t units, Allowed allowed) {
  for (size_t i = 0; i <= units; ++i) {
    if (field[i] == 0) {
      return static_cast<int>(i);
    }
    if (!allowed(field[i])) {
      return -1;
    }
  }
  return -1;
}

bool is_hex_digit(uint16_t unit) {
  return (unit >= '0' && unit <= '9') || (unit >= 'a' && unit <= 'f');
}

bool is_name_unit(uint16_t unit) {
  return (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') ||
         (unit >= '0' && unit <= '9') || unit == '-' || unit == '_';
}

}  // namespace

const wchar_t* unpack_to_template() {
  const LaunchRecord& record = launch_record();
  if (memcmp(record.magic, launch_record_magic, sizeof launch_record_magic) != 0) {
    return nullptr;
  }
  int length = text_length(record.unpack_to, unpack_to_units, [](uint16_t) { return true; });
  if (length < 0) {
    abnormal_end();
  }
  if (length == 0) {
    return nullptr;
  }
  // UTF-16 units, as wchar_t is on Windows.
  static_assert(sizeof(wchar_t) == sizeof(uint16_t));
  const wchar_t* place = reinterpret_cast<const wchar_t*>(record.unpack_to);
  // The record is data in the file like any other: one edited to a relative, changing or escaping
  // place would unpack where talven-pack never lets a launcher unpack.
  if (unpack_place_rule_problem(place, static_cast<size_t>(length)).problem !=
      UnpackPlaceProblem::none) {
    fatal_expand_failed(place);
  }
  return place;
}

bool cache_mode_requested() {
  return memcmp(launch_record().magic, launch_record_magic, sizeof launch_record_magic) == 0 &&
         launch_record().mode == static_cast<uint32_t>(LaunchMode::cache);
}

bool program_entry() {
  return memcmp(launch_record().magic, launch_record_magic, sizeof launch_record_magic) == 0 &&
         launch_record().entry_kind == static_cast<uint32_t>(EntryType::program);
}

bool entry_kind_known() {
  return memcmp(launch_record().magic, launch_record_magic, sizeof launch_record_magic) != 0 ||
         launch_record().entry_kind == static_cast<uint32_t>(EntryType::library) ||
         launch_record().entry_kind == static_cast<uint32_t>(EntryType::program);
}

bool launch_record_well_formed() {
  const LaunchRecord& record = launch_record();
  bool program = record.entry_kind == static_cast<uint32_t>(EntryType::program);
  if (!program && record.entry_kind != static_cast<uint32_t>(EntryType::library)) {
    return false;
  }
  int entry_length = text_length(record.entry, payload_max_name_units, [&](uint16_t unit) {
    return program || (unit != '\\' && unit != '/');
  });
  return text_length(record.digest, payload_digest_units, is_hex_digit) ==
             static_cast<int>(payload_digest_units) &&
         text_length(record.application, application_name_units, is_name_unit) > 0 &&
         entry_length > 0 &&
         entry_name_rule_problem(record.entry, static_cast<size_t>(entry_length)) ==
             EntryNameProblem::none;
}
