#include "image/launcher_image.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "host/host_files.h"
#include "host/interrupts.h"
#include "host/pack_error.h"
#include "host/text_paths.h"
#include "image/pe_image.h"
#include "image/resources.h"
#include "payload_section.h"
#include "splash_format.h"

namespace fs = std::filesystem;

namespace {

uint16_t get16(const std::string& b, size_t at) {
  uint16_t v;
  memcpy(&v, b.data() + at, 2);
  return v;
}
uint32_t get32(const std::string& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}
void set16(std::string& b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); }
void set32(std::string& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
void set64(std::string& b, size_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }

uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Where the fields the writer changes lie in a PE32+ image, and the numbers it builds on.
struct Layout {
  size_t coff;      // the COFF file header
  size_t optional;  // the optional header
  size_t table;     // the section table
  uint16_t sections;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint32_t headers_size;
  uint64_t image_end;  // the first address after the last section, before alignment
  uint64_t file_end;   // the end of the last section's data in the file
};

constexpr size_t section_header_size = 40;
constexpr size_t added_sections = 2;

Layout read_layout(const std::string& image) {
  std::string why;
  if (!parse_pe_image(image, &why)) {
    throw PackError(why);
  }
  Layout l{};
  size_t nt = get32(image, 0x3C);
  l.coff = nt + 4;
  l.optional = l.coff + 20;
  l.sections = get16(image, l.coff + 2);
  l.table = l.optional + get16(image, l.coff + 16);
  l.section_alignment = get32(image, l.optional + 32);
  l.file_alignment = get32(image, l.optional + 36);
  l.headers_size = get32(image, l.optional + 60);
  uint32_t directories = get32(image, l.optional + 108);
  if (l.file_alignment < 512 || l.section_alignment < l.file_alignment ||
      (l.file_alignment & (l.file_alignment - 1)) != 0 ||
      (l.section_alignment & (l.section_alignment - 1)) != 0) {
    throw PackError("unusual alignments");
  }
  if (directories < 16 || get16(image, l.coff + 16) < 112 + 8 * 16) {
    throw PackError("fewer than 16 data directories");
  }
  if (get32(image, l.optional + 112 + 8 * 4) != 0 || get32(image, l.coff + 8) != 0) {
    throw PackError("it is signed or carries symbols");
  }
  size_t table_end = l.table + section_header_size * (l.sections + added_sections);
  if (table_end > l.headers_size || table_end > image.size()) {
    throw PackError("no room for two more section headers");
  }
  for (size_t at = l.table + section_header_size * l.sections; at < table_end; ++at) {
    if (image[at] != 0) {
      throw PackError("no room for two more section headers");
    }
  }
  l.image_end = l.headers_size;
  l.file_end = l.headers_size;
  for (uint16_t i = 0; i < l.sections; ++i) {
    size_t h = l.table + section_header_size * i;
    uint64_t virtual_end = uint64_t{get32(image, h + 12)} + get32(image, h + 8);
    uint64_t raw_end = uint64_t{get32(image, h + 20)} + get32(image, h + 16);
    l.image_end = std::max(l.image_end, virtual_end);
    if (get32(image, h + 16) != 0) {
      l.file_end = std::max(l.file_end, raw_end);
    }
  }
  if (l.file_end != image.size() || l.file_end % l.file_alignment != 0) {
    throw PackError("data after its last section");
  }
  return l;
}

void add_section_header(std::string& image, size_t at, const char (&name)[8], uint32_t rva,
                        uint32_t virtual_size, uint32_t raw_offset, uint32_t raw_size) {
  memcpy(image.data() + at, name, 8);
  set32(image, at + 8, virtual_size);
  set32(image, at + 12, rva);
  set32(image, at + 16, raw_size);
  set32(image, at + 20, raw_offset);
  set32(image, at + 36, payload_section_characteristics);  // initialised data, read-only
}

// The image-help checksum: the file's 16-bit words added with end-around carry, the checksum
// field counted as zero, plus the file's length. Fed in pieces of any length.
class PeChecksum {
 public:
  void add(const char* data, size_t size) {
    auto byte = [&](size_t i) { return uint32_t{static_cast<uint8_t>(data[i])}; };
    size_t i = 0;
    if (size > 0 && length_ % 2 == 1) {
      sum_ += byte(0) << 8;  // the high half of the word the last piece began
      i = 1;
    }
    for (; i + 1 < size; i += 2) {
      sum_ += byte(i) | byte(i + 1) << 8;
    }
    if (i < size) {
      sum_ += byte(i);  // the low half of a word the next piece ends
    }
    length_ += size;
  }
  uint32_t value() const {
    uint64_t sum = sum_;
    while (sum >> 16 != 0) {
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint32_t>(sum + length_);
  }

 private:
  uint64_t sum_ = 0;
  uint64_t length_ = 0;
};

// The launcher's file, written front to back with its checksum kept along the way.
class LauncherFile {
 public:
  explicit LauncherFile(const fs::path& path) : path_(path), file_(create_new_file(path)) {}
  void write(const char* data, size_t size) {
    if (fwrite(data, 1, size, file_.get()) != size) {
      fail();
    }
    checksum_.add(data, size);
  }
  void zeros(size_t count) {
    static const char none[4096] = {};
    while (count > 0) {
      size_t k = std::min(count, sizeof none);
      write(none, k);
      count -= k;
    }
  }
  void finish(size_t checksum_at) {
    uint32_t sum = checksum_.value();
    if (!seek_output(file_.get(), checksum_at) || fwrite(&sum, 1, 4, file_.get()) != 4 ||
        fflush(file_.get()) != 0) {
      fail();
    }
  }

 private:
  [[noreturn]] void fail() const {
    throw PackError("cannot write '" + utf8_of(path_) + "': " + last_error_text());
  }
  fs::path path_;
  OutputFile file_;
  PeChecksum checksum_;
};

}  // namespace

void check_image_layout(const std::string& image) { read_layout(image); }

void write_launcher(const Kit& kit, const fs::path& payload_block, const LauncherContents& contents,
                    const fs::path& output) {
  std::string image = contents.subsystem == Subsystem::console ? kit.console_image : kit.gui_image;
  Layout l;
  try {
    l = read_layout(image);
  } catch (const PackError& error) {
    throw PackError("the launcher kit in '" + utf8_of(kit.directory) +
                    "' is damaged: its image cannot take a payload (" + error.what() + ")");
  }
  std::error_code error;
  uint64_t block_size = fs::file_size(payload_block, error);
  if (error) {
    throw PackError("cannot read the block '" + utf8_of(payload_block) + "': " + error.message());
  }
  std::string record = contents.launch_record;
  record.resize(launch_record_size, '\0');

  uint64_t payload_rva = align_up(l.image_end, l.section_alignment);
  uint64_t payload_size = payload_section_size(block_size);
  uint64_t payload_raw = align_up(payload_size, l.file_alignment);
  uint64_t resource_rva = align_up(payload_rva + payload_size, l.section_alignment);
  std::vector<Resource> resource_list =
      launcher_resources(contents.icon.empty() ? kit.icon : contents.icon,
                         contents.version.empty() ? "" : version_resource(contents.version),
                         contents.manifest.empty() ? kit.manifest : contents.manifest);
  if (!contents.splash.empty()) {
    resource_list.push_back({splash_resource_type, splash_resource_id, 0, contents.splash});
  }
  std::string resources = resource_section(resource_list, static_cast<uint32_t>(resource_rva));
  uint64_t resource_raw = align_up(resources.size(), l.file_alignment);
  uint64_t image_size = align_up(resource_rva + resources.size(), l.section_alignment);
  if (image_size >= (uint64_t{2} << 30)) {
    throw PackError("the launcher would take " + std::to_string(image_size >> 20) +
                    " MiB; a Windows executable must stay under 2 GiB");
  }

  size_t h = l.table + section_header_size * l.sections;
  add_section_header(image, h, payload_section_name, static_cast<uint32_t>(payload_rva),
                     static_cast<uint32_t>(payload_size), static_cast<uint32_t>(l.file_end),
                     static_cast<uint32_t>(payload_raw));
  const char rsrc_name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
  add_section_header(image, h + section_header_size, rsrc_name, static_cast<uint32_t>(resource_rva),
                     static_cast<uint32_t>(resources.size()),
                     static_cast<uint32_t>(l.file_end + payload_raw),
                     static_cast<uint32_t>(resource_raw));
  set16(image, l.coff + 2, static_cast<uint16_t>(l.sections + added_sections));
  set32(image, l.optional + 8,
        static_cast<uint32_t>(get32(image, l.optional + 8) + payload_raw + resource_raw));
  set32(image, l.optional + 56, static_cast<uint32_t>(image_size));
  set32(image, l.optional + 64, 0);  // the checksum, filled in last
  set16(image, l.optional + 68, contents.subsystem == Subsystem::console ? 3 : 2);
  set32(image, l.optional + 112 + 8 * 2, static_cast<uint32_t>(resource_rva));
  set32(image, l.optional + 112 + 8 * 2 + 4, static_cast<uint32_t>(resources.size()));

  LauncherFile out(output);
  out.write(image.data(), image.size());
  std::string header(payload_section_header_size, '\0');
  memcpy(header.data(), payload_section_magic, sizeof payload_section_magic);
  set64(header, 8, block_size);
  out.write(header.data(), header.size());
  std::ifstream in(payload_block, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  for (uint64_t left = block_size; left > 0;) {
    check_interrupted();
    size_t k = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!in.read(chunk.data(), static_cast<std::streamsize>(k))) {
      throw PackError("cannot read the block '" + utf8_of(payload_block) + "'");
    }
    out.write(chunk.data(), k);
    left -= k;
  }
  out.zeros(payload_section_record_offset(block_size) - payload_section_header_size - block_size);
  out.write(record.data(), record.size());
  out.zeros(payload_raw - payload_size);
  out.write(resources.data(), resources.size());
  out.zeros(resource_raw - resources.size());
  out.finish(l.optional + 64);
}

namespace {

// The launcher's payload section, checked against its own header.
std::pair<std::string, uint64_t> payload_section_of(const fs::path& launcher) {
  std::string launcher_path = utf8_of(launcher);
  std::string why;
  auto image = read_pe_image(launcher, &why);
  if (!image) {
    throw PackError("'" + launcher_path + "' is not a launcher: " + why);
  }
  const PeSection* section = image->section(payload_section_name);
  if (section == nullptr) {
    throw PackError("'" + launcher_path + "' carries no payload");
  }
  std::string bytes = image->section_bytes(*section);
  uint64_t length = 0;
  if (bytes.size() >= payload_section_header_size) {
    memcpy(&length, bytes.data() + 8, 8);
  }
  if (bytes.size() < payload_section_header_size ||
      memcmp(bytes.data(), payload_section_magic, sizeof payload_section_magic) != 0 ||
      length > bytes.size() || payload_section_size(length) > bytes.size()) {
    throw PackError("'" + launcher_path + "' carries a damaged payload section");
  }
  return {std::move(bytes), length};
}

}  // namespace

std::string extract_payload_block(const fs::path& launcher) {
  auto [bytes, length] = payload_section_of(launcher);
  return bytes.substr(payload_section_header_size, length);
}

std::string extract_launch_record(const fs::path& launcher) {
  auto [bytes, length] = payload_section_of(launcher);
  return bytes.substr(payload_section_record_offset(length), launch_record_size);
}
