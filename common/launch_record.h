// How a launcher runs its payload: a record beside the payload block, in the same read-only
// section, that talven-pack writes and the launcher reads as a constant. The block itself is the
// same in both modes. Plain C++ with no platform headers; all values little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload_format.h"

inline constexpr uint8_t launch_record_magic[8] = {'T', 'A', 'L', 'V', 'R', 'E', 'C', '1'};

enum class LaunchMode : uint32_t {
  temporary = 0,  // extract into a fresh folder under %TEMP% for each run, and delete it after
  cache = 1,      // extract once into the user's local application data, run from there each time
};

// What the payload's first entry is, and so how the launcher runs it.
enum class EntryType : uint32_t {
  library = 0,  // an x86-64 DLL exporting run_code, loaded by the launcher itself (records written
                // before program entries existed hold 0 here, and so read as this kind)
  program = 1,  // a Windows program, started as the launcher's child
};

// A lower-case hexadecimal SHA-256 of the whole payload block; its first 32 digits (128 bits) name
// the cache folder of this payload.
inline constexpr size_t payload_digest_units = 64;
inline constexpr size_t cache_identity_units = 32;
// The application's folder name under the cache: ASCII letters, digits, '-' and '_' only.
inline constexpr size_t application_name_units = 64;
// Where the launcher unpacks: a path template (the launcher's tokens and literal text) for the
// folder that holds temporary mode's private folders, or cache mode's application folders. Empty
// for the default: {TEMP}, and {CACHE_DIR}\Talven.
inline constexpr size_t unpack_to_units = 1023;

// Text fields are UTF-16 with a terminating zero unit, the rest of the field zero. In temporary
// mode the digest, application and entry are empty.  A program entry may lie in a folder of the
// payload ("bin\\tool.exe"); a library entry lies at its top.
struct LaunchRecord {
  uint8_t magic[8];
  uint32_t mode;        // a LaunchMode
  uint32_t entry_kind;  // an EntryType
  uint16_t digest[payload_digest_units + 1];
  uint16_t application[application_name_units + 1];
  uint16_t entry[payload_max_name_units + 1];  // the first entry's name: the DLL or program
  uint16_t unpack_to[unpack_to_units + 1];     // in both modes
};

inline constexpr size_t launch_record_digest_offset = 16;
inline constexpr size_t launch_record_application_offset =
    launch_record_digest_offset + 2 * (payload_digest_units + 1);
inline constexpr size_t launch_record_entry_offset =
    launch_record_application_offset + 2 * (application_name_units + 1);
inline constexpr size_t launch_record_unpack_to_offset =
    launch_record_entry_offset + 2 * (payload_max_name_units + 1);
inline constexpr size_t launch_record_size =
    launch_record_unpack_to_offset + 2 * (unpack_to_units + 1);

static_assert(offsetof(LaunchRecord, digest) == launch_record_digest_offset);
static_assert(offsetof(LaunchRecord, application) == launch_record_application_offset);
static_assert(offsetof(LaunchRecord, entry) == launch_record_entry_offset);
static_assert(offsetof(LaunchRecord, unpack_to) == launch_record_unpack_to_offset);
static_assert(sizeof(LaunchRecord) == launch_record_size);
