// Reads the entries back out of a payload block or a built launcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ListedEntry {
  std::u16string name;
  uint64_t size;
};

// Decodes a whole block and lists its entries in order; the first entry's bytes go to
// `first_entry_data` when given. Throws PackError when the block is not well-formed (magic, frame,
// entry stream, trailing length).
std::vector<ListedEntry> list_payload_block(const std::string& block,
                                            std::string* first_entry_data = nullptr);

// Checks a block as talven-pack checks a folder: it decodes, holds at least one file, its names
// pass check_entry_names, and its first entry lies directly in the folder and is an x86-64 DLL
// exporting run_code. Throws PackError with the reason.
void check_payload_block(const std::string& block);

// The payload block carried by a launcher built by talven-pack. Throws PackError when the file is
// not such a launcher.
std::string extract_payload_block(const std::string& launcher_path);
