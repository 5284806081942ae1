// Looks inside a built launcher on the host: checks its payload block end to end (--verify) and
// unpacks its files into a folder (--extract).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/tree_writer.h"
#include "image/pe_image.h"
#include "launch_record.h"
#include "payload/payload_listing.h"

struct VerifiedPayload {
  std::vector<ListedEntry> entries;
  uint64_t content_bytes = 0;  // the entries' sizes added up
  uint64_t block_bytes = 0;    // the whole block, magic to trailer
  bool checksum = false;       // the frame carries a content checksum, and it matched
  EntryType entry_kind = EntryType::library;  // what the first entry is
  PeImage entry_image;                        // for a program: what a launcher takes from it
};

// Decodes the whole block and checks everything a launcher relies on: the magic, the trailer,
// every entry whole, the end marker as the frame's last content, the frame complete (its checksum
// matching when it carries one) and followed by nothing but the trailer, at least one entry, names
// that Windows can create (check_entry_names), and a first entry that is a program or a library
// directly in the folder (check_entry). Throws PackError naming the first fault.
VerifiedPayload verify_payload_block(const std::string& block);

// Writes the entries of `block` through `tree`: folders are made as needed, every name is checked
// with entry_name_problem before anything is created for it, no symbolic link is ever followed and
// no existing file is opened, so nothing lands outside the tree's folder. Throws PackError on a bad
// name, a block that does not decode, or a failed write; what was written until then stays.
void write_payload_files(const std::string& block, TreeWriter& tree);

// talven-pack --verify LAUNCHER: prints the entry's kind and name, each entry with its size, then
// the totals, the compression ratio and whether a checksum was verified. Throws PackError on any
// fault, a record whose entry kind is not the first entry's among them; returns 0.
int verify_launcher(const std::filesystem::path& launcher);

// talven-pack --extract LAUNCHER DIR: creates `directory` (its parents too) or opens it when it is
// an empty folder, never a link, and holds it; then verifies the payload and writes its files
// into it. Throws PackError when `directory` is a link, not a folder or not empty, or when the
// payload is faulty or a write fails, and Interrupted once a stop signal has arrived; what the
// extraction made is then removed, the folder too when it made it, so that an empty folder is left
// as it was. Returns 0.
int extract_launcher(const std::filesystem::path& launcher, const std::filesystem::path& directory);
