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

// True when a cache-mode record's texts are what talven-pack writes: 64 lower-case hexadecimal
// digits, an application name of ASCII letters, digits, '-' and '_', and a non-empty entry name
// without a folder, each terminated within its field.
bool launch_record_well_formed();

// The template of the folder to unpack under, as talven-pack wrote it; null when the record names
// none (the default place) or its field has no terminator.
const wchar_t* unpack_to_template();
