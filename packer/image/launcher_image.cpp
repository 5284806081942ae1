#include "image/launcher_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/host_files.h"
#include "host/interrupts.h"
#include "host/pack_error.h"
#include "host/text_paths.h"
#include "image/pe_format.h"
#include "image/pe_image.h"
#include "image/resources.h"
#include "payload_section.h"
#include "splash_format.h"

namespace fs = std::filesystem;

namespace {

// Needs a nonzero alignment. 0x1234 aligned to 0x200 gives 0x1400, and a multiple stays as it is.
uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// A kit image's headers as the writer changes them, where they lie, and the numbers it builds on.
struct Layout {
  size_t coff_at;      // the COFF file header
  size_t optional_at;  // the optional header
  size_t table_at;     // the section table
  CoffFileHeader coff;
  Pe32PlusHeader optional;
  uint64_t image_end;  // the first address after the last section, before alignment
  uint64_t file_end;   // the end of the last section's data in the file

  size_t directory_at(size_t index) const {
    return optional_at + sizeof(Pe32PlusHeader) + sizeof(DataDirectory) * index;
  }
  size_t section_at(size_t index) const { return table_at + sizeof(SectionHeader) * index; }
};

constexpr size_t added_sections = 2;

Layout read_layout(const std::string& image) {
  std::string why;
  std::optional<PeImage> parsed = parse_pe_image(image, &why);
  if (!parsed) {
    throw PackError(why);
  }
  if (!parsed->is_64_bit) {
    throw PackError("not a 64-bit image");
  }
  // parse_pe_image has checked that these headers lie inside the image.
  Layout l{};
  l.coff_at = header_at<uint32_t>(image, dos_pe_offset_at).value() + 4;
  l.optional_at = l.coff_at + sizeof(CoffFileHeader);
  l.coff = header_at<CoffFileHeader>(image, l.coff_at).value();
  l.optional = header_at<Pe32PlusHeader>(image, l.optional_at).value();
  l.table_at = l.optional_at + l.coff.size_of_optional_header;
  uint32_t file_alignment = l.optional.file_alignment;
  uint32_t section_alignment = l.optional.section_alignment;
  if (file_alignment < 512 || section_alignment < file_alignment ||
      (file_alignment & (file_alignment - 1)) != 0 ||
      (section_alignment & (section_alignment - 1)) != 0) {
    throw PackError("unusual alignments");
  }
  // The writer fills in the resource directory; the certificate's must exist to be checked.
  if (l.optional.number_of_rva_and_sizes < 16 ||
      l.coff.size_of_optional_header < sizeof(Pe32PlusHeader) + sizeof(DataDirectory) * 16) {
    throw PackError("fewer than 16 data directories");
  }
  // A signature would no longer match, and a symbol table would lie after the new sections' data.
  if (header_at<DataDirectory>(image, l.directory_at(directory_certificate))->virtual_address !=
          0 ||
      l.coff.pointer_to_symbol_table != 0) {
    throw PackError("it is signed or carries symbols");
  }
  size_t table_end = l.section_at(l.coff.number_of_sections + added_sections);
  if (table_end > l.optional.size_of_headers || table_end > image.size()) {
    throw PackError("no room for two more section headers");
  }
  for (size_t at = l.section_at(l.coff.number_of_sections); at < table_end; ++at) {
    if (image[at] != 0) {
      throw PackError("no room for two more section headers");
    }
  }
  l.image_end = l.optional.size_of_headers;
  l.file_end = l.optional.size_of_headers;
  for (uint16_t i = 0; i < l.coff.number_of_sections; ++i) {
    SectionHeader h = header_at<SectionHeader>(image, l.section_at(i)).value();
    l.image_end = std::max(l.image_end, uint64_t{h.virtual_address} + h.virtual_size);
    if (h.size_of_raw_data != 0) {
      l.file_end = std::max(l.file_end, uint64_t{h.pointer_to_raw_data} + h.size_of_raw_data);
    }
  }
  // The new sections' data goes at the end of the file, where nothing may lie unaccounted for.
  if (l.file_end != image.size() || l.file_end % file_alignment != 0) {
    throw PackError("data after its last section");
  }
  return l;
}

void add_section_header(std::string& image, size_t at, const char (&name)[8], uint32_t rva,
                        uint32_t virtual_size, uint32_t raw_offset, uint32_t raw_size) {
  SectionHeader h{};
  memcpy(h.name, name, sizeof h.name);
  h.virtual_size = virtual_size;
  h.virtual_address = rva;
  h.size_of_raw_data = raw_size;
  h.pointer_to_raw_data = raw_offset;
  h.characteristics = payload_section_characteristics;  // initialised data, read-only
  put_header(image, at, h);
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
  // Adds the words of a piece that follows everything added so far, which ends on a word.
  void add(const PeChecksum& later) {
    sum_ += later.sum_;
    length_ += later.length_;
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

// The launcher's file, written front to back, its checksum kept along the way for everything after
// the headers; the headers, which name sizes known only at the end, are written again then.
class LauncherFile {
 public:
  explicit LauncherFile(const fs::path& path) : path_(path), file_(create_new_file(path)) {}
  void write(const char* data, size_t size) {
    if (fwrite(data, 1, size, file_.get()) != size) {
      fail();
    }
    body_.add(data, size);
  }
  void zeros(size_t count) {
    static const char none[4096] = {};
    while (count > 0) {
      size_t k = std::min(count, sizeof none);
      write(none, k);
      count -= k;
    }
  }
  // Writes `headers` over the file's first bytes, which are left out of the checksum until then.
  void write_headers(std::string& headers, size_t checksum_at) {
    PeChecksum sum;
    sum.add(headers.data(), headers.size());
    sum.add(body_);
    put_header(headers, checksum_at, sum.value());
    if (!seek_output(file_.get(), 0) ||
        fwrite(headers.data(), 1, headers.size(), file_.get()) != headers.size() ||
        fflush(file_.get()) != 0) {
      fail();
    }
  }
  // Leaves `size` bytes for the headers, written at the end.
  void skip_headers(size_t size) {
    if (!seek_output(file_.get(), size)) {
      fail();
    }
  }

 private:
  [[noreturn]] void fail() const {
    throw PackError("cannot write '" + utf8_of(path_) + "': " + last_error_text());
  }
  fs::path path_;
  OutputFile file_;
  PeChecksum body_;
};

}  // namespace

void check_image_layout(const std::string& image) { read_layout(image); }

void write_launcher(const Kit& kit, const LauncherContents& contents, const fs::path& output,
                    const std::function<void(const ByteSink&)>& write_block,
                    const std::function<std::string()>& record_of) {
  std::string image = contents.subsystem == Subsystem::console ? kit.console_image : kit.gui_image;
  Layout l;
  try {
    l = read_layout(image);
  } catch (const PackError& error) {
    throw PackError("the launcher kit in '" + utf8_of(kit.directory) +
                    "' is damaged: its image cannot take a payload (" + error.what() + ")");
  }
  // The kit's image and the payload section's header go last, once the block's size is known:
  // the block goes straight into its place in the file.
  std::string header(payload_section_header_size, '\0');
  memcpy(header.data(), payload_section_magic, sizeof payload_section_magic);
  image += header;
  LauncherFile out(output);
  out.skip_headers(image.size());
  uint64_t block_size = 0;
  write_block([&](const char* data, size_t size) {
    out.write(data, size);
    block_size += size;
  });
  std::string record = record_of ? record_of() : contents.launch_record;
  record.resize(launch_record_size, '\0');

  uint64_t payload_rva = align_up(l.image_end, l.optional.section_alignment);
  uint64_t payload_size = payload_section_size(block_size);
  uint64_t payload_raw = align_up(payload_size, l.optional.file_alignment);
  uint64_t resource_rva = align_up(payload_rva + payload_size, l.optional.section_alignment);
  std::vector<Resource> resource_list =
      launcher_resources(contents.icon.empty() ? kit.icon : contents.icon,
                         contents.version.empty() ? "" : version_resource(contents.version),
                         contents.manifest.empty() ? kit.manifest : contents.manifest);
  if (!contents.splash.empty()) {
    resource_list.push_back({splash_resource_type, splash_resource_id, 0, contents.splash});
  }
  std::string resources = resource_section(resource_list, static_cast<uint32_t>(resource_rva));
  uint64_t resource_raw = align_up(resources.size(), l.optional.file_alignment);
  uint64_t image_size = align_up(resource_rva + resources.size(), l.optional.section_alignment);
  if (image_size >= (uint64_t{2} << 30)) {
    throw PackError("the launcher would take " + std::to_string(image_size >> 20) +
                    " MiB; a Windows executable must stay under 2 GiB");
  }
  // The record on its 16-byte boundary, then the section padded to the file alignment, then the
  // resources, padded alike.
  out.zeros(payload_section_record_offset(block_size) - payload_section_header_size - block_size);
  out.write(record.data(), record.size());
  out.zeros(payload_raw - payload_size);
  out.write(resources.data(), resources.size());
  out.zeros(resource_raw - resources.size());

  // The two new sections go in the free room after the kit's section table, which read_layout
  // checked: the payload right after the kit's last section, the resources after it.
  size_t h = l.section_at(l.coff.number_of_sections);
  add_section_header(image, h, payload_section_name, static_cast<uint32_t>(payload_rva),
                     static_cast<uint32_t>(payload_size), static_cast<uint32_t>(l.file_end),
                     static_cast<uint32_t>(payload_raw));
  const char rsrc_name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
  add_section_header(image, h + sizeof(SectionHeader), rsrc_name,
                     static_cast<uint32_t>(resource_rva), static_cast<uint32_t>(resources.size()),
                     static_cast<uint32_t>(l.file_end + payload_raw),
                     static_cast<uint32_t>(resource_raw));
  CoffFileHeader coff = l.coff;
  coff.number_of_sections = static_cast<uint16_t>(coff.number_of_sections + added_sections);
  put_header(image, l.coff_at, coff);
  Pe32PlusHeader optional = l.optional;
  // Both sections are initialised data; the image now spans them.
  optional.size_of_initialized_data =
      static_cast<uint32_t>(optional.size_of_initialized_data + payload_raw + resource_raw);
  optional.size_of_image = static_cast<uint32_t>(image_size);
  optional.checksum = 0;  // counted as zero while it is summed, then filled in
  optional.subsystem =
      contents.subsystem == Subsystem::console ? subsystem_windows_console : subsystem_windows_gui;
  put_header(image, l.optional_at, optional);
  // The resource table, through which the loader and Explorer find the icon and the manifest.
  put_header(
      image, l.directory_at(directory_resource),
      DataDirectory{static_cast<uint32_t>(resource_rva), static_cast<uint32_t>(resources.size())});
  // The payload section's own header: its magic, written first, and the block's length.
  put_header(image, l.file_end + 8, block_size);
  out.write_headers(image, l.optional_at + offsetof(Pe32PlusHeader, checksum));
}

void write_launcher(const Kit& kit, const fs::path& payload_block, const LauncherContents& contents,
                    const fs::path& output) {
  InputFile in(payload_block, "the block");
  write_launcher(
      kit, contents, output,
      [&](const ByteSink& sink) {
        std::vector<char> chunk(1 << 20);
        while (size_t got = in.read(chunk.data(), chunk.size())) {
          check_interrupted();
          sink(chunk.data(), got);
        }
      },
      nullptr);
}

namespace {

InputFile open_launcher(const fs::path& launcher) {
  try {
    return InputFile(launcher, "the launcher");
  } catch (const PackError&) {
    throw PackError("'" + utf8_of(launcher) + "' is not a launcher: cannot be read");
  }
}

}  // namespace

PackedLauncher::PackedLauncher(const fs::path& launcher)
    : path_(utf8_of(launcher)), file_(open_launcher(launcher)) {
  // The section table lies in the headers, well within their first 64 KiB; nothing else of the
  // image is read.
  std::string headers(static_cast<size_t>(std::min<uint64_t>(file_.size(), 64 << 10)), '\0');
  file_.read_at(0, headers.data(), headers.size());
  std::string why;
  auto image = parse_pe_image(std::move(headers), &why);
  if (!image) {
    throw PackError("'" + path_ + "' is not a launcher: " + why);
  }
  const PeSection* section = image->section(payload_section_name);
  if (section == nullptr) {
    throw PackError("'" + path_ + "' carries no payload");
  }
  // As the loader maps it: no more than the section's virtual size comes from the file.
  uint64_t size = std::min(section->virtual_size, section->raw_size);
  uint64_t length = 0;
  uint8_t header[payload_section_header_size] = {};
  bool whole = section->raw_offset <= file_.size() && size <= file_.size() - section->raw_offset &&
               size >= payload_section_header_size;
  if (whole) {
    file_.read_at(section->raw_offset, header, sizeof header);
    memcpy(&length, header + 8, 8);
  }
  if (!whole || memcmp(header, payload_section_magic, sizeof payload_section_magic) != 0 ||
      length > size || payload_section_size(length) > size) {
    throw PackError("'" + path_ + "' carries a damaged payload section");
  }
  section_offset_ = section->raw_offset;
  block_size_ = length;
}

ByteSource PackedLauncher::block() {
  return ByteSource(file_, section_offset_ + payload_section_header_size, block_size_);
}

std::string PackedLauncher::launch_record() {
  std::string record(launch_record_size, '\0');
  file_.read_at(section_offset_ + payload_section_record_offset(block_size_), record.data(),
                record.size());
  return record;
}

std::string extract_payload_block(const fs::path& launcher) {
  PackedLauncher packed(launcher);
  std::string bytes(static_cast<size_t>(packed.block_size()), '\0');
  packed.block().read(0, bytes.data(), bytes.size());
  return bytes;
}

std::string extract_launch_record(const fs::path& launcher) {
  return PackedLauncher(launcher).launch_record();
}
