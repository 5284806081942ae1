// The DLLs that an application folder's programs and libraries import but that will not be there
// when it runs packed: neither shipped in the folder nor part of Windows.
#pragma once

#include <string>
#include <vector>

#include "payload/payload_writer.h"

struct MissingDependency {
  std::u16string importer;  // the entry name of the file that imports it
  std::string dll;          // the DLL as the import table names it
};

// True for a DLL that a standard Windows installation provides (system_dlls.txt) or an API set
// (api-ms-win-*, ext-ms-win-*); ASCII letter case is ignored.
bool is_windows_system_dll(const std::string& name);

// Reads the import tables, ordinary and delay-load, of every entry that is a PE image, and lists in
// entry order each imported DLL that is neither a Windows system DLL nor an entry at the top of the
// folder or beside the importer (ASCII letter case ignored), once per importer. Entries that are no
// PE image, or cannot be read, are passed over.
std::vector<MissingDependency> find_missing_dependencies(const std::vector<PayloadEntry>& entries);
