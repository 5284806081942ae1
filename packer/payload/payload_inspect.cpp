#include "payload/payload_inspect.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "host/console_text.h"
#include "host/host_files.h"
#include "host/interrupts.h"
#include "host/pack_error.h"
#include "host/printable.h"
#include "host/text_paths.h"
#include "host/tree_writer.h"
#include "host/utf16.h"
#include "image/entry_image.h"
#include "image/launcher_image.h"
#include "image/splash.h"
#include "payload/entry_names.h"
#include "payload/launch_settings.h"
#include "payload/sha256.h"
#include "payload_format.h"

namespace fs = std::filesystem;

namespace {

// The components of a checked entry name, as UTF-8.
std::vector<std::string> name_components(const std::u16string& name) {
  // "bin\x64\a.dll" gives "bin", "x64" and "a.dll"; the last part has no backslash after it and is
  // added after the loop. An unchecked name could yield empty parts.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t cut; (cut = name.find(u'\\', start)) != std::u16string::npos; start = cut + 1) {
    parts.push_back(utf16_to_utf8(name.substr(start, cut - start)));
  }
  parts.push_back(utf16_to_utf8(name.substr(start)));
  return parts;
}

// Names checked as they come, for a walk that writes each file before the next is read: the
// same faults check_entry_names finds in a whole list, as far as the names so far show them.
class NamesSoFar {
 public:
  void add(const std::u16string& name) {
    std::string shown = utf16_to_utf8(name);
    if (auto problem = entry_name_problem(name)) {
      throw PackError("the file '" + shown + "' " + *problem);
    }
    std::u16string folded = fold_case(name);
    if (auto [at, inserted] = files_.emplace(folded, shown); !inserted) {
      throw PackError("the files '" + at->second + "' and '" + shown +
                      "' differ only in letter case");
    }
    if (auto folder = folders_.find(folded); folder != folders_.end()) {
      throw folder_clash(shown, folder->second);
    }
    for (size_t cut = folded.find(u'\\'); cut != std::u16string::npos;
         cut = folded.find(u'\\', cut + 1)) {
      std::u16string folder = folded.substr(0, cut);
      if (auto file = files_.find(folder); file != files_.end()) {
        throw folder_clash(file->second, shown);
      }
      folders_.emplace(std::move(folder), shown);
    }
  }

 private:
  static PackError folder_clash(const std::string& file, const std::string& inside) {
    return PackError("the file '" + file + "' and the folder of '" + inside +
                     "' differ only in letter case");
  }
  std::map<std::u16string, std::string> files_, folders_;
};

// One pass over a block: every check of verify_payload_block, and, when `tree` is set, every
// file written through it as it is read, each name checked before anything is made for it.
VerifiedPayload check_payload(const ByteSource& block, const ByteSink& on_block, TreeWriter* tree) {
  VerifiedPayload result;
  result.block_bytes = block.size();
  std::string first_bytes;
  NamesSoFar names_so_far;
  walk_entries(
      block,
      [&](const std::u16string& name, uint64_t size) {
        result.entries.push_back({name, size});
        result.content_bytes += size;
        if (tree == nullptr) {
          return;
        }
        try {
          names_so_far.add(name);
        } catch (const PackError&) {
          tree->close();
          throw;
        }
        tree->create(name_components(name), utf16_to_utf8(name));
      },
      [&](const char* data, size_t size) {
        if (result.entries.size() == 1) {
          first_bytes.append(data, size);
        }
        if (tree != nullptr) {
          tree->write(data, size);
        }
      },
      on_block);
  if (tree != nullptr) {
    tree->close();
  }
  uint8_t frame_start[ZSTD_FRAMEHEADERSIZE_MAX] = {};
  size_t frame_start_size = static_cast<size_t>(
      std::min<uint64_t>(sizeof frame_start, block.size() - payload_magic_size));
  block.read(payload_magic_size, frame_start, frame_start_size);
  ZSTD_frameHeader header{};
  result.checksum =
      ZSTD_getFrameHeader(&header, frame_start, frame_start_size) == 0 && header.checksumFlag != 0;
  if (result.entries.empty()) {
    throw PackError("the payload holds no files");
  }
  std::vector<std::u16string> names;
  for (const ListedEntry& entry : result.entries) {
    names.push_back(entry.name);
  }
  check_entry_names(names);
  std::string first = utf16_to_utf8(names.front());
  EntryImage entry = check_entry_bytes(std::move(first_bytes), first);
  if (entry.kind == EntryType::library && names.front().find(u'\\') != std::u16string::npos) {
    throw PackError("the entry '" + first + "' must lie directly in the application folder");
  }
  result.entry_kind = entry.kind;
  if (entry.kind == EntryType::program) {
    result.entry_image = std::move(entry.image);
  }
  return result;
}

// The launcher's payload checked in one pass, its launch record against it: a cache-mode record
// must name the block's own digest and first entry.
VerifiedPayload check_launcher(PackedLauncher& launcher, TreeWriter* tree) {
  std::optional<LaunchSettings> record = decode_launch_record(launcher.launch_record());
  bool cache = record && record->mode == LaunchMode::cache;
  Sha256 hash;
  VerifiedPayload payload = check_payload(
      launcher.block(),
      cache ? ByteSink([&](const char* data, size_t size) { hash.update(data, size); }) : nullptr,
      tree);
  if (cache) {
    check_launch_record(record, cache_settings(sha256_hex(hash.finish()), payload.entries[0].name));
  }
  check_entry_kind(record, payload.entry_kind);
  return payload;
}

}  // namespace

VerifiedPayload verify_payload_block(const ByteSource& block, const ByteSink& on_block) {
  return check_payload(block, on_block, nullptr);
}

VerifiedPayload peek_first_entry(const ByteSource& block) {
  // Thrown from the walk once the first entry is whole: nothing after it is decoded.
  struct FirstEntryRead {};
  VerifiedPayload result;
  std::string first_bytes;
  try {
    walk_entries(
        block,
        [&](const std::u16string& name, uint64_t size) {
          if (!result.entries.empty()) {
            throw FirstEntryRead{};
          }
          result.entries.push_back({name, size});
        },
        [&](const char* data, size_t size) { first_bytes.append(data, size); });
  } catch (const FirstEntryRead&) {
  }
  if (result.entries.empty()) {
    throw PackError("the payload holds no files");
  }
  // As the whole walk would, the name is judged before the bytes.
  check_entry_names({result.entries[0].name});
  EntryImage entry =
      check_entry_bytes(std::move(first_bytes), utf16_to_utf8(result.entries[0].name));
  result.entry_kind = entry.kind;
  if (entry.kind == EntryType::program) {
    result.entry_image = std::move(entry.image);
  }
  return result;
}

void write_payload_files(const std::string& block, TreeWriter& tree) {
  walk_entries(
      ByteSource(block),
      [&](const std::u16string& name, uint64_t) {
        std::string shown = utf16_to_utf8(name);
        if (auto problem = entry_name_problem(name)) {
          tree.close();
          throw PackError("the file '" + shown + "' " + *problem);
        }
        tree.create(name_components(name), shown);
      },
      [&](const char* data, size_t size) { tree.write(data, size); });
  tree.close();
}

int verify_launcher(const fs::path& launcher) {
  PackedLauncher packed(launcher);
  VerifiedPayload payload = check_launcher(packed, nullptr);
  std::optional<LaunchSettings> record = decode_launch_record(packed.launch_record());
  write_text(stdout, describe_entry(record, utf16_to_utf8(payload.entries.front().name)) + "\n");
  for (const ListedEntry& entry : payload.entries) {
    char size[24];
    snprintf(size, sizeof size, "%12llu  ", static_cast<unsigned long long>(entry.size));
    write_text(stdout, size + printable(utf16_to_utf8(entry.name)) + "\n");
  }
  printf("%zu file%s, %llu bytes, packed into %llu bytes (%.2f:1); %s\n", payload.entries.size(),
         payload.entries.size() == 1 ? "" : "s",
         static_cast<unsigned long long>(payload.content_bytes),
         static_cast<unsigned long long>(payload.block_bytes),
         static_cast<double>(payload.content_bytes) / static_cast<double>(payload.block_bytes),
         payload.checksum ? "content checksum verified" : "no content checksum to verify");
  return 0;
}

int list_launcher(const fs::path& launcher) {
  PackedLauncher packed(launcher);
  std::optional<LaunchSettings> record = decode_launch_record(packed.launch_record());
  bool cache = record && record->mode == LaunchMode::cache;
  Sha256 hash;
  std::vector<ListedEntry> entries = list_payload_block(
      packed.block(),
      cache ? ByteSink([&](const char* data, size_t size) { hash.update(data, size); }) : nullptr);
  if (cache) {
    if (entries.empty()) {
      throw PackError("cache mode needs the payload's first entry: the payload holds no entry");
    }
    check_launch_record(record, cache_settings(sha256_hex(hash.finish()), entries[0].name));
  }
  std::string entry = entries.empty() ? "" : utf16_to_utf8(entries.front().name);
  write_text(stdout, describe_entry(record, entry) + "\n" + describe_launch_mode(record) + "\n");
  if (std::optional<std::string> splash = describe_splash(launcher)) {
    write_text(stdout, *splash + "\n");
  }
  for (const ListedEntry& entry : entries) {
    char size[24];
    snprintf(size, sizeof size, "%12llu  ", static_cast<unsigned long long>(entry.size));
    write_text(stdout, size + printable(utf16_to_utf8(entry.name)) + "\n");
  }
  return 0;
}

int extract_launcher(const fs::path& launcher, const fs::path& directory) {
  std::string shown = utf8_of(directory);
  std::error_code error;
  fs::file_status status = fs::symlink_status(directory, error);
  bool existed = fs::exists(status);
  // Asked of the host: a junction on Windows is a link too, where the library sees a folder.
  if (is_link(directory)) {
    throw PackError("cannot extract into '" + shown + "': it is a link");
  }
  if (existed && !fs::is_directory(status)) {
    throw PackError("cannot extract into '" + shown + "': it is not a folder");
  }
  if (!existed) {
    fs::path parent = fs::absolute(directory).lexically_normal().parent_path();
    fs::create_directories(parent, error);
    if (error) {
      throw PackError("cannot create '" + utf8_of(parent) + "': " + error.message());
    }
  }
  // Held from here on: whatever happens to the name meanwhile, everything goes into this folder.
  TreeWriter tree(directory,
                  existed ? TreeWriter::Root::open_existing : TreeWriter::Root::create_new);
  if (existed && !tree.empty()) {
    throw PackError("cannot extract into '" + shown + "': it is not empty");
  }
  try {
    // Written as it is read, and checked whole at the end: a fault found anywhere removes it all.
    PackedLauncher packed(launcher);
    check_launcher(packed, &tree);
    check_interrupted();  // a stop that came with the last piece still takes the files back
  } catch (...) {
    // The folder was empty or new: what is in it now is this extraction's.
    tree.remove_made();
    throw;
  }
  return 0;
}
