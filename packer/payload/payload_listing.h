// Reads the entries back out of a payload block, in memory or in a file (a ByteSource), front to
// back through a bounded buffer: memory does not grow with the block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/host_files.h"

struct ListedEntry {
  std::u16string name;
  uint64_t size;
};

// Walks every entry of a block as a launcher reads it.
//   takes: the block; `on_entry` hears each name and size, `on_data` each piece of the entry's
//          bytes (at most 1 MiB), `on_block` (when set) every byte of the block once, in order,
//          for a digest or a copy;
//   checks: the magic and the trailer first, then every entry whole, the end marker as the frame's
//          last content, the frame complete (its checksum matching when it carries one) and the
//          trailer right after it;
//   fails: PackError naming the first fault, or whatever a callback throws.
void walk_entries(const ByteSource& block,
                  const std::function<void(const std::u16string&, uint64_t)>& on_entry,
                  const std::function<void(const char*, size_t)>& on_data,
                  const ByteSink& on_block = nullptr);

// The entries of a block in order, walked as walk_entries does; fails as it does.
std::vector<ListedEntry> list_payload_block(const ByteSource& block,
                                            const ByteSink& on_block = nullptr);
inline std::vector<ListedEntry> list_payload_block(const std::string& block) {
  return list_payload_block(ByteSource(block));
}

// The first entry's name, decoding no more of the block than that. Throws PackError when the block
// is not well-formed as far as it is read, or holds no entry.
std::u16string first_entry_name(const ByteSource& block);
inline std::u16string first_entry_name(const std::string& block) {
  return first_entry_name(ByteSource(block));
}
