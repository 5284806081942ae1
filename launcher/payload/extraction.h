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
// A name or target path that does not fit its buffer ends the process abnormally.
EntryKind read_entry_name();

// Consumes the entry just named and writes it to its target path, streaming through a 32 KiB
// buffer. Ends the process on failure ("failed to open ... for writing", "couldn't unpack file").
// Returns early, the entry cut short, once the run is interrupted.
void extract_entry();

// True when the directory exists afterwards (created, already there, cached, or a bare drive).
bool ensure_directory(const wchar_t* path);

// Makes sure the directory that contains `path` exists, creating missing ancestors outermost
// first. True when there is nothing to do or the directory now exists.
bool create_parent_directories(const wchar_t* path);

// Entries the directory cache holds at most; the first use of the cache adds the home directory.
inline constexpr int directory_cache_capacity = 1024;
