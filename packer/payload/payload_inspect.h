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

// Checks a block in one pass, as a launcher will read it.
//   takes: the block; `on_block` (when set) hears every byte of it once, in order;
//   checks: the magic, the trailer, every entry whole, the end marker as the frame's last content,
//           the frame complete (its checksum matching when it carries one) and followed by nothing
//           but the trailer, at least one entry, names that Windows can create
//           (check_entry_names), a first entry that is a program or a library directly in the
//           folder (check_entry);
//   gives: the entries, totals and what the first entry is;
//   fails: PackError naming the first fault.
VerifiedPayload verify_payload_block(const ByteSource& block, const ByteSink& on_block = nullptr);
inline VerifiedPayload verify_payload_block(const std::string& block) {
  return verify_payload_block(ByteSource(block));
}

// What the block's first entry is (its name, size, kind and subsystem), decoding no more of the
// block than that entry. Throws PackError when the block is not well-formed as far as it is read,
// holds no entry, or its first entry is neither a program nor a library (check_entry).
VerifiedPayload peek_first_entry(const ByteSource& block);

// Writes the entries of a block that was never verified (for tests of the writer).
//   takes: the block and a tree writer;
//   does: makes folders as needed, checks every name with entry_name_problem before anything is
//         created for it, never follows a link nor opens an existing file, so nothing lands
//         outside the tree's folder;
//   fails: PackError on a bad name, a block that does not decode or a failed write; what was
//          written until then stays.
void write_payload_files(const std::string& block, TreeWriter& tree);

// talven-pack --verify LAUNCHER.
//   reads: the launcher once, through a bounded buffer (verify_payload_block), a cache-mode
//          record's digest taken on the way;
//   prints: the entry's kind and name, each entry with its size, the totals, the compression ratio
//           and whether a checksum was verified; returns 0;
//   fails: PackError on any fault of the block, or a record that does not match it (its digest,
//          entry or entry kind).
int verify_launcher(const std::filesystem::path& launcher);

// talven-pack --list LAUNCHER.
//   reads: the launcher once, as --verify does, without checking the entries' bytes;
//   prints: its entry's kind and name and its launch mode, then each entry with its size;
//           returns 0;
//   fails: PackError when the block is not well-formed or a cache-mode record does not match it.
int list_launcher(const std::filesystem::path& launcher);

// talven-pack --extract LAUNCHER DIR.
//   takes: the launcher and a folder, made with its parents or, when it exists, empty and not a
//          link; held from then on;
//   does: writes the payload's files into it as it reads them, in one pass, checking what --verify
//         checks (names before anything is made for them; the rest at the end); returns 0;
//   fails: PackError when DIR is a link, not a folder or not empty, the payload is faulty or a
//          write fails; Interrupted once a stop signal has arrived. What the extraction made is
//          then removed, the folder too when it made it, so that an empty folder is left as it
//          was.
int extract_launcher(const std::filesystem::path& launcher, const std::filesystem::path& directory);
