// The DLLs that an application folder's programs and libraries import but that will not be there
// when it runs packed: neither shipped in the folder nor part of Windows.
#pragma once

#include <string>
#include <vector>

#include "image/pe_image.h"
#include "payload/payload_writer.h"

struct DependencyProblem {
  std::u16string importer;  // the entry name of the file that imports it
  std::string dll;          // the DLL as the import table names it
  // Empty when the DLL is missing; else why the folder's DLL of that name cannot be loaded by an
  // process of the importer's machine ("built for i386", "a 32-bit image", ...).
  std::string not_loadable;
  std::string process;  // that process, as a message names it: "an x86-64", "an i386 (32-bit x86)"
};

// True for a DLL that a standard Windows installation provides (system_dlls.txt) or an API set
// (api-ms-win-*, ext-ms-win-*); ASCII letter case is ignored.
bool is_windows_system_dll(const std::string& name);

// Reads the import tables, ordinary and delay-load, of every entry that is a PE image, and lists in
// entry order each imported DLL that is neither a Windows system DLL (the 32-bit system has the
// same names) nor an entry in the first entry's folder or beside the importer (ASCII letter case
// ignored), and each that is such an entry but not built for the importer's machine, once per
// importer. Entries that are no PE image, or cannot be read, are passed
// over as importers.
std::vector<DependencyProblem> find_dependency_problems(const std::vector<PayloadEntry>& entries);
