// Shared by the extraction tests: loading a fixture block, its listing, resetting the process-wide
// extraction state, and reading back the tree that an extraction wrote.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "payload/extraction.h"

// A fixture block read into memory and made the payload; it must outlive the reads.
struct LoadedBlock {
  std::string bytes;
};
// Reads extraction\<name>.qzx and points `payload_block` at it.
void load_block(LoadedBlock& block, const std::wstring& name);

// extraction\<name>.entries: each entry's name and the source file whose bytes it carries.
struct ListedEntry {
  std::wstring name;
  std::wstring source;  // full path of the fixture file
};
std::vector<ListedEntry> read_listing(const std::wstring& name);

// Empties the directory cache and the first-entry path, and sets the extraction directory.
void reset_extraction_state(const std::wstring& extraction_directory);

// The parent role's loop: every entry named and written, up to the end marker.
void extract_every_entry(FileDurability durability = FileDurability::left_to_the_system);

// Folder (relative, "" for the top) -> names directly in it, as listed by the file system.
using Tree = std::map<std::wstring, std::set<std::wstring>>;
Tree read_tree(const std::wstring& root);
// The tree that the listed names must make.
Tree expected_tree(const std::vector<ListedEntry>& entries);
