// The launch record linked beside the payload: whether this launcher extracts into a temporary
// folder for each run or once into a cache, and what names its cache folder.
#pragma once

#include "launch_record.h"

// The record the launcher reads: the one in its payload section (nullptr without a section)
// unless pointed elsewhere before it is read (tests).
extern const LaunchRecord* launch_record_source;

// The record `launch_record_source` points to; an empty one (temporary mode) without one.
const LaunchRecord& launch_record();

// True when the record asks for cache mode; a record without its magic means temporary mode.
bool cache_mode_requested();

// True when the record's entry is a program, started as a child; false for a library (records
// without the field hold 0, a library).
bool program_entry();

// False when a record (its magic there) names an entry kind other than the two.
bool entry_kind_known();

// True when a cache-mode record's texts are what talven-pack writes: 64 lower-case hexadecimal
// digits, an application name of ASCII letters, digits, '-' and '_', and a non-empty entry name
// (without a folder for a library; a plain relative path for a program), each terminated within
// its field, and the entry kind one of the two.
bool launch_record_well_formed();

// The template of the folder to unpack under, as talven-pack wrote it; null when the record names
// none (the default place). A template that talven-pack refuses (see unpack_place_rule.h) ends the
// run with the expansion failure quoting it; a field without its terminator ends it abnormally.
const wchar_t* unpack_to_template();
