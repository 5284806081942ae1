// Reads the entries back out of a payload block or a built launcher.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ListedEntry {
  std::u16string name;
  uint64_t size;
};

// Decodes a block up to its end marker and lists its entries in order. Throws PackError when the
// block is not well-formed as far as it is read (magic, trailer, frame, entry stream).
std::vector<ListedEntry> list_payload_block(const std::string& block);

// Walks every entry of a block as a launcher reads it: the magic and the trailer first, then
// `on_entry` hears each name and size and `on_data` each piece of its bytes, and after the end
// marker the frame must end there (its checksum matching when it carries one) with the trailer
// right after it. Throws PackError naming the first fault.
void walk_entries(const std::string& block,
                  const std::function<void(const std::u16string&, uint64_t)>& on_entry,
                  const std::function<void(const char*, size_t)>& on_data);

// The first entry's name, decoding no more of the block than that. Throws PackError when the block
// is not well-formed as far as it is read, or holds no entry.
std::u16string first_entry_name(const std::string& block);
