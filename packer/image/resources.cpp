/*
 * Builds a launcher's resource section in memory. launcher_resources turns the icon, version and
 * manifest bytes into a flat list, and resource_section lays that list out as the three-level tree
 * of type, id and language that PeImage::resource walks. The layout takes two passes: the first
 * fixes the offset of each directory, data entry and data block, the second writes them into a
 * buffer of the final size, since directories point forward to things written later.
 */
#include "image/resources.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "image/icon.h"

namespace {

// US English, as the version information's own translation says; the loader takes any language
// when it looks for the icon or the manifest.
constexpr uint16_t resource_language = 0x409;

// Both helpers overwrite bytes in place, lowest first, and never grow `out`: it must already reach
// past `at`.
void put16(std::string& out, size_t at, uint32_t value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// Set in an entry's offset when it leads to another directory, clear when it leads to a data
// entry.
constexpr uint32_t subdirectory = 0x80000000u;
constexpr size_t directory_size = 16, directory_entry_size = 8, data_entry_size = 16;

}  // namespace

std::vector<Resource> launcher_resources(const std::string& ico, const std::string& version,
                                         const std::string& manifest) {
  std::vector<Resource> resources;
  // The group repeats each image's .ico entry, with the image's resource id in place of its file
  // offset (GRPICONDIRENTRY: 14 bytes).
  std::string group = ico.substr(0, 6);
  uint32_t id = 1;
  for (const IconImage& image : icon_images(ico, "")) {
    resources.push_back({rt_icon, id, resource_language, image.data});
    // The header copied above brings the .ico's image count with it, so exactly one entry has to
    // be added per counted image. The id takes two bytes, low first: 258 becomes 02 01.
    group += image.directory_entry.substr(0, 12);
    group.push_back(static_cast<char>(id & 0xFF));
    group.push_back(static_cast<char>(id >> 8));
    ++id;
  }
  resources.push_back({rt_group_icon, 1, resource_language, group});
  if (!version.empty()) {
    resources.push_back({rt_version, 1, resource_language, version});
  }
  resources.push_back({rt_manifest, 1, resource_language, manifest});
  return resources;
}

std::string resource_section(std::vector<Resource> resources, uint32_t rva) {
  // After this the order must not change: a resource's index is also the number of its data entry
  // and its index in data_at.
  std::sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
    return std::tie(a.type, a.id, a.language) < std::tie(b.type, b.id, b.language);
  });
  // type -> id -> indexes into `resources`, one per language
  std::map<uint32_t, std::map<uint32_t, std::vector<size_t>>> tree;
  for (size_t i = 0; i < resources.size(); ++i) {
    tree[resources[i].type][resources[i].id].push_back(i);
  }
  // Offsets: the root, each type's directory, each id's directory, then the data entries and the
  // data.
  size_t size = directory_size + directory_entry_size * tree.size();
  std::map<uint32_t, size_t> type_at;
  std::map<std::pair<uint32_t, uint32_t>, size_t> id_at;
  for (const auto& [type, ids] : tree) {
    type_at[type] = size;
    size += directory_size + directory_entry_size * ids.size();
  }
  for (const auto& [type, ids] : tree) {
    for (const auto& [id, languages] : ids) {
      id_at[{type, id}] = size;
      size += directory_size + directory_entry_size * languages.size();
    }
  }
  size_t entries_at = size;
  size += data_entry_size * resources.size();
  std::vector<size_t> data_at;
  for (const Resource& resource : resources) {
    // Rounds up to a multiple of 8: 237 becomes 240, and 232 stays.
    size = (size + 7) / 8 * 8;
    data_at.push_back(size);
    size += resource.data.size();
  }
  std::string out(size, '\0');

  auto directory = [&](size_t at, size_t count) {
    // Only the count of numeric entries is set. The timestamp, version and named-entry count keep
    // the buffer's zeros, so nothing varies between runs.
    put16(out, at + 14, static_cast<uint32_t>(count));
  };
  directory(0, tree.size());
  size_t root_entry = directory_size;
  for (const auto& [type, ids] : tree) {
    put32(out, root_entry, type);
    put32(out, root_entry + 4, subdirectory | static_cast<uint32_t>(type_at[type]));
    root_entry += directory_entry_size;
    directory(type_at[type], ids.size());
    size_t type_entry = type_at[type] + directory_size;
    for (const auto& [id, languages] : ids) {
      size_t id_dir = id_at[{type, id}];
      put32(out, type_entry, id);
      put32(out, type_entry + 4, subdirectory | static_cast<uint32_t>(id_dir));
      type_entry += directory_entry_size;
      directory(id_dir, languages.size());
      size_t id_entry = id_dir + directory_size;
      for (size_t index : languages) {
        size_t data_entry = entries_at + data_entry_size * index;
        put32(out, id_entry, resources[index].language);
        put32(out, id_entry + 4, static_cast<uint32_t>(data_entry));
        id_entry += directory_entry_size;
        // Unlike the tree's offsets, which count from the section's start, this is an address in
        // the image, hence `rva`. The entry's last 8 bytes, code page and reserved, stay zero.
        put32(out, data_entry, rva + static_cast<uint32_t>(data_at[index]));
        put32(out, data_entry + 4, static_cast<uint32_t>(resources[index].data.size()));
      }
    }
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    // Replaces exactly as many bytes as it inserts, so the offsets already written stay right.
    out.replace(data_at[i], resources[i].data.size(), resources[i].data);
  }
  return out;
}
