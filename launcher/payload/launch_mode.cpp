#include "payload/launch_mode.h"

#include <cstring>

#include "payload/attached_data.h"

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
  if (memcmp(record.magic, launch_record_magic, sizeof launch_record_magic) != 0 ||
      text_length(record.unpack_to, unpack_to_units, [](uint16_t) { return true; }) <= 0) {
    return nullptr;
  }
  // UTF-16 units, as wchar_t is on Windows.
  static_assert(sizeof(wchar_t) == sizeof(uint16_t));
  return reinterpret_cast<const wchar_t*>(record.unpack_to);
}

bool cache_mode_requested() {
  return memcmp(launch_record().magic, launch_record_magic, sizeof launch_record_magic) == 0 &&
         launch_record().mode == static_cast<uint32_t>(LaunchMode::cache);
}

bool launch_record_well_formed() {
  const LaunchRecord& record = launch_record();
  return text_length(record.digest, payload_digest_units, is_hex_digit) ==
             static_cast<int>(payload_digest_units) &&
         text_length(record.application, application_name_units, is_name_unit) > 0 &&
         text_length(record.entry, payload_max_name_units,
                     [](uint16_t unit) { return unit != '\\' && unit != '/'; }) > 0;
}
