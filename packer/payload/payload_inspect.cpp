#include "payload/payload_inspect.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "payload/entry_names.h"
#include "payload/launch_settings.h"
#include "payload_format.h"

namespace fs = std::filesystem;

namespace {

// The components of a checked entry name, as UTF-8.
std::vector<std::string> name_components(const std::u16string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t cut; (cut = name.find(u'\\', start)) != std::u16string::npos; start = cut + 1) {
    parts.push_back(utf16_to_utf8(name.substr(start, cut - start)));
  }
  parts.push_back(utf16_to_utf8(name.substr(start)));
  return parts;
}

}  // namespace

VerifiedPayload verify_payload_block(const std::string& block) {
  VerifiedPayload result;
  result.block_bytes = block.size();
  std::string first_bytes;
  walk_entries(
      block,
      [&](const std::u16string& name, uint64_t size) {
        result.entries.push_back({name, size});
        result.content_bytes += size;
      },
      [&](const char* data, size_t size) {
        if (result.entries.size() == 1) {
          first_bytes.append(data, size);
        }
      });
  ZSTD_frameHeader header{};
  result.checksum = ZSTD_getFrameHeader(&header, block.data() + payload_magic_size,
                                        block.size() - payload_magic_size) == 0 &&
                    header.checksumFlag != 0;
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

void write_payload_files(const std::string& block, TreeWriter& tree) {
  walk_entries(
      block,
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
  std::string block = extract_payload_block(launcher);
  VerifiedPayload payload = verify_payload_block(block);
  std::optional<LaunchSettings> record = decode_launch_record(extract_launch_record(launcher));
  check_launch_record(record, block);
  check_entry_kind(record, payload.entry_kind);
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
    std::string block = extract_payload_block(launcher);
    verify_payload_block(block);
    write_payload_files(block, tree);
    check_interrupted();  // a stop that came with the last piece still takes the files back
  } catch (...) {
    // The folder was empty or new: what is in it now is this extraction's.
    tree.remove_made();
    throw;
  }
  return 0;
}
