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

// The parent role's whole extraction, from the first entry's name on. The calling thread decodes:
// it reads each entry's name and bytes, in pieces of a bounded pool, and hands them to the names
// stage, which in payload order makes each entry's missing folders and opens its file (created
// new, or an existing one of the entry's own name emptied; "\\?\" form where the plain one would
// not fit MAX_PATH; no sharing), and then to the writers (write_pool.h), which only write, flush
// and close. Writers: none below 2 MiB of attached data, else two (one on one processor); eight
// for a flushed extraction. With writers on more than one processor and 2 MiB or more, the names
// stage runs on a thread of its own (else on the decoding thread), and a thread touches the
// attached data's pages and the decoder's window ahead of the decoder (`start_read_ahead`).
// - A later entry of a path replaces the earlier one; an existing file reached under another name
//   than the entry's (an alias of an earlier entry) is refused as a failed open, before anything
//   is truncated.
// - Failures end the process, once every writer has stopped and closed its file, with the first
//   failing entry in payload order ("failed to open ... for writing", "couldn't unpack file" with
//   the write's or flush's code, a short write as ERROR_WRITE_FAULT, "not a plain relative path",
//   "couldn't decode attached data", an abnormal end); so does a first entry other than
//   `required_first` (nullptr: any), abnormally.
// - Returns, every writer stopped and every file closed: false when the run was interrupted (files
//   cut short), else true with the frame's end and checksum confirmed (`payload_finish`);
//   `had_entries` tells whether there was a first entry. With `FileDurability::flushed` every file
//   reaches the disk before it is closed.
enum class FileDurability { left_to_the_system, flushed };
bool extract_all_entries(const wchar_t* required_first, FileDurability durability,
                         bool& had_entries);

// Stops the writers, if any are running, and closes the files they were writing (a failure's
// cleanup does this before the directory is removed). Main thread only.
void stop_extraction_writers();

// Wakes every wait of a running extraction, so that it sees an interruption just set. Any thread.
void wake_extraction();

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

// Entries in use in the directory cache; the profile folder is among them once a path outside the
// extraction directory was asked for.
int directory_cache_size();

// Empties the directory cache and releases its entries' memory.
void directory_cache_forget();
