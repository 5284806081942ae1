// The launch record that talven-pack links beside the payload block: which mode the launcher runs
// in and, for cache mode, what names the application's folder.
#pragma once

#include <optional>
#include <string>

#include "launch_record.h"

struct LaunchSettings {
  LaunchMode mode = LaunchMode::temporary;
  EntryType entry_kind = EntryType::library;
  std::string digest;        // cache mode: the block's SHA-256, lower-case hexadecimal
  std::string application;   // cache mode: the folder name, see application_name
  std::u16string entry;      // cache mode: the first entry's name
  std::u16string unpack_to;  // the place to unpack under (a checked template); empty: the default
};

// The folder name of an application whose entry (a DLL or a program) is `entry`: the name without
// its folders and its last extension, ASCII letters lower-cased (Windows compares names without
// regard to case), every other character but digits, '-' and '_' replaced by '_', cut to 63
// characters; "app" when that leaves nothing, and a '_' added to a name that Windows reserves for a
// device.
std::string application_name(const std::u16string& entry);

// Cache-mode settings for a block with this SHA-256 (hexadecimal) and first entry.
LaunchSettings cache_settings(const std::string& digest, const std::u16string& entry);

// Throws PackError unless a cache-mode record names the digest, the entry and the application of
// the block itself, given as its cache-mode settings (cache_settings): an executable whose record
// was patched would extract into another application's folder.
void check_launch_record(const std::optional<LaunchSettings>& record, const LaunchSettings& actual);

// The --unpack-to TEMPLATE as the record holds it (UTF-16, '/' as '\\'). Throws PackError with one
// line unless it is a template the launcher can expand to an absolute folder, the same in every
// process: it starts with {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR}, a drive ("D:\\") or a share
// ("\\\\server\\share") or {PROGRAM_BASE} (the executable's path without ".exe"), and no token
// stands after its start (never {PID}, {RANDOM}, {TIME_US}, {TIME} or {PROGRAM}); its literal
// components are names Windows can create, none "." or ".."; it holds at most unpack_to_units
// units.
std::u16string check_unpack_to(const std::string& text);

// The record's bytes (launch_record_size of them).
std::string encode_launch_record(const LaunchSettings& settings);

// The settings a record holds; nullopt when `bytes` do not start with a whole record.
std::optional<LaunchSettings> decode_launch_record(const std::string& bytes);

// Throws PackError unless the record's entry kind is `actual`, the first entry's (a record without
// a launch record at all is a library's).
void check_entry_kind(const std::optional<LaunchSettings>& record, EntryType actual);

// One line for --list and --verify: "entry: program tool.exe" or "entry: library app.dll".
std::string describe_entry(const std::optional<LaunchSettings>& record,
                           const std::string& first_entry);

// One line for --list: "mode: temporary" or "mode: cache (APPLICATION, payload sha256 DIGEST)".
// A launcher without a record runs in temporary mode.
std::string describe_launch_mode(const std::optional<LaunchSettings>& settings);
