// Turns the payload's entry stream into files below the extraction directory, creating missing
// directories through a process-wide cache of directories known to exist.
#pragma once

#include "state/process_state.h"

// What `read_entry_name` read.
enum class EntryKind {
  end_marker,  // the empty name that ends the stream
  first,       // the first entry; its target path is now the first-entry path
  later,
};

// The current entry's target path: extraction directory, "\", name.
extern wchar_t target_path[wide_path_capacity];
// The first entry's target path, recorded once; the library that the child role loads.
extern wchar_t first_entry_path[wide_path_capacity];

// Reads the next entry's name and builds its target path; the entry's size and data stay unread.
// A name that is not a plain relative path (`is_plain_relative_name`) ends the process with "not a
// plain relative path" before anything is built or created for it; a name or target path that
// does not fit its buffer ends the process abnormally.
EntryKind read_entry_name();

// Consumes the entry just named and writes it to its target path (in its "\\?\" form where the
// plain one would not fit MAX_PATH), opened without sharing, streaming through a 32 KiB buffer.
// Ends the process on failure ("failed to open ... for writing", "couldn't unpack file").
// Returns early, the entry cut short, once the run is interrupted.
void extract_entry();

// Closes the file that `extract_entry` is writing, if any (a failure's cleanup does this before
// the directory is removed).
void close_entry_being_written();

// Whether an entry name is a plain relative path that stays inside the extraction directory and
// names an ordinary file there: components separated by single backslashes, none empty, none
// ending in a dot or a space (so no "." or ".."), none a reserved device name (CON, NUL, COM1...,
// with or without an extension), and no control character or any of < > : " / | ? *.
bool is_plain_relative_name(const wchar_t* name);

// Records the extraction directory, which the parent role has just created, as existing: the
// search for an entry's missing folders never climbs above it, and never needs the profile folder.
void remember_extraction_directory();

// True when the directory exists afterwards (created, already there, cached, or a bare drive);
// created through its "\\?\" form from 248 units on. A path outside the remembered extraction
// directory first adds the profile folder ({HOME}) to the cache, where the search stops; its
// failed look-up ends the process as a failed expansion.
bool ensure_directory(const wchar_t* path);

// Makes sure the directory that contains `path` exists, creating missing ancestors outermost
// first. True when there is nothing to do or the directory now exists.
bool create_parent_directories(const wchar_t* path);

// Entries the directory cache holds at most.
inline constexpr int directory_cache_capacity = 1024;
