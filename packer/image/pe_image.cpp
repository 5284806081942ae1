#include "image/pe_image.h"

#include <cstdio>
#include <cstring>

#include "host/host_files.h"
#include "host/pack_error.h"
#include "image/pe_format.h"

namespace {

struct Reader {
  const std::string& bytes;

  // Compares `size` with what is left after `offset` instead of adding the two, as the sum of two
  // values from the file could wrap around.
  bool has(uint64_t offset, uint64_t size) const {
    return offset <= bytes.size() && size <= bytes.size() - offset;
  }
  template <typename T>
  T read(uint64_t offset) const {
    // Stays zero when the value does not lie wholly in the file. The descriptor loops rely on
    // this, since zero also ends their tables. memcpy is used because fields may be unaligned.
    T value{};
    if (has(offset, sizeof(T))) {
      memcpy(&value, bytes.data() + offset, sizeof(T));  // the file is little-endian, as is x86-64
    }
    return value;
  }
  // Ends at a NUL or at the end of the file, so an unterminated name is cut there.
  std::string c_string(uint64_t offset) const {
    std::string text;
    while (offset < bytes.size() && bytes[offset] != '\0') {
      text.push_back(bytes[offset++]);
    }
    return text;
  }
};

// Maps an address in the loaded image to a place in the file. With a section at 0x1000, raw size
// 0x200 and raw offset 0x400, 0x1100 gives 0x500. If its virtual size is 0x500, 0x1300 is inside
// the section but past its stored data, which is zero-filled only in memory, so there is no
// offset. The result may still lie beyond the end of the file; callers check that when reading.
std::optional<uint64_t> file_offset(const std::vector<PeSection>& sections, uint32_t rva) {
  for (const PeSection& s : sections) {
    uint32_t span = s.virtual_size > s.raw_size ? s.virtual_size : s.raw_size;
    if (rva >= s.virtual_address && rva - s.virtual_address < span) {
      uint32_t delta = rva - s.virtual_address;
      if (delta >= s.raw_size) {
        return std::nullopt;
      }
      return uint64_t{s.raw_offset} + delta;
    }
  }
  return std::nullopt;
}

bool fail(std::string* why, const char* reason) {
  if (why != nullptr) {
    *why = reason;
  }
  return false;
}

}  // namespace

bool PeImage::exports_name(const std::string& name) const {
  for (const std::string& e : exports) {
    if (e == name) {
      return true;
    }
  }
  return false;
}

// The first section of that name, or null. The pointer goes into `sections` and is good only while
// that vector stays unchanged.
const PeSection* PeImage::section(const std::string& name) const {
  for (const PeSection& s : sections) {
    if (s.name == name) {
      return &s;
    }
  }
  return nullptr;
}

std::string PeImage::section_bytes(const PeSection& s) const {
  // The smaller size drops the padding that fills up the raw data: virtual size 0x1234 and raw
  // size 0x1400 give 0x1234 bytes. A section that reaches beyond the file gives an empty string,
  // the same as an empty section.
  uint32_t size = s.virtual_size < s.raw_size ? s.virtual_size : s.raw_size;
  if (s.raw_offset > bytes.size() || size > bytes.size() - s.raw_offset) {
    return {};
  }
  return bytes.substr(s.raw_offset, size);
}

std::optional<std::string> PeImage::resource(uint32_t type, std::optional<uint32_t> id) const {
  const PeSection* rsrc = section(".rsrc");
  if (rsrc == nullptr) {
    return std::nullopt;
  }
  Reader r{bytes};
  uint64_t base = rsrc->raw_offset;
  // Finds the entry with numeric `wanted` (or the first, named or numbered, for any) in the
  // directory at `dir`.
  auto find = [&](uint64_t dir, std::optional<uint32_t> wanted) -> std::optional<uint32_t> {
    uint16_t named = r.read<uint16_t>(dir + 12);
    uint16_t numbered = r.read<uint16_t>(dir + 14);
    for (uint32_t i = 0; i < uint32_t{named} + numbered; ++i) {
      uint64_t entry = dir + 16 + 8 * uint64_t{i};
      uint32_t name = r.read<uint32_t>(entry);
      if (!wanted || ((name & 0x80000000u) == 0 && name == *wanted)) {
        return r.read<uint32_t>(entry + 4);
      }
    }
    return std::nullopt;
  };
  auto type_dir = find(base, type);
  if (!type_dir || (*type_dir & 0x80000000u) == 0) {
    return std::nullopt;
  }
  auto id_dir = find(base + (*type_dir & 0x7FFFFFFFu), id);
  if (!id_dir || (*id_dir & 0x80000000u) == 0) {
    return std::nullopt;
  }
  auto leaf = find(base + (*id_dir & 0x7FFFFFFFu), std::nullopt);
  if (!leaf || (*leaf & 0x80000000u) != 0) {
    return std::nullopt;
  }
  uint64_t data_entry = base + *leaf;
  uint32_t rva = r.read<uint32_t>(data_entry);
  uint32_t size = r.read<uint32_t>(data_entry + 4);
  auto offset = file_offset(sections, rva);
  if (!offset || !r.has(*offset, size)) {
    return std::nullopt;
  }
  return bytes.substr(*offset, size);
}

std::string machine_name(uint16_t machine) {
  switch (machine) {
    case 0x8664:
      return "x86-64";
    case 0x014C:
      return "i386 (32-bit x86)";
    case 0xAA64:
      return "ARM64";
    case 0x01C4:
      return "ARM (32-bit)";
    case 0x0200:
      return "Itanium";
    default: {
      char text[32];
      snprintf(text, sizeof text, "machine 0x%04X", machine);
      return text;
    }
  }
}

std::optional<PeImage> parse_pe_image(std::string bytes, std::string* why) {
  PeImage image;
  image.bytes = std::move(bytes);
  Reader r{image.bytes};
  if (!r.has(0, 64) || image.bytes.compare(0, 2, "MZ") != 0) {
    fail(why, "not a Windows executable or DLL");
    return std::nullopt;
  }
  uint32_t pe = r.read<uint32_t>(dos_pe_offset_at);
  if (!r.has(pe, 4 + sizeof(CoffFileHeader)) ||
      image.bytes.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
    fail(why, "not a Windows executable or DLL");
    return std::nullopt;
  }
  uint64_t coff_at = pe + 4;
  CoffFileHeader coff = *header_at<CoffFileHeader>(image.bytes, coff_at);
  image.machine = coff.machine;
  image.characteristics = coff.characteristics;
  uint64_t optional = coff_at + sizeof(CoffFileHeader);
  uint16_t magic = r.read<uint16_t>(optional);
  // A 32-bit optional header is what i386 and 32-bit ARM programs carry; on an x86-64 image it is
  // a malformed file.
  if (magic == pe32_magic && (image.machine == 0x8664 || image.machine == 0xAA64)) {
    fail(why, "a 32-bit image");
    return std::nullopt;
  }
  image.is_64_bit = magic == pe32_plus_magic;
  // Where the two forms differ: the stack reserve's width and where the data directories start.
  uint32_t directories_at = image.is_64_bit ? sizeof(Pe32PlusHeader) : sizeof(Pe32Header);
  uint16_t optional_size = coff.size_of_optional_header;
  if ((magic != pe32_plus_magic && magic != pe32_magic) || !r.has(optional, optional_size) ||
      optional_size < directories_at) {
    fail(why, magic == pe32_magic ? "not a valid 32-bit image" : "not a 64-bit image");
    return std::nullopt;
  }
  uint32_t directory_count = 0;
  if (image.is_64_bit) {
    Pe32PlusHeader header = *header_at<Pe32PlusHeader>(image.bytes, optional);
    image.subsystem = header.subsystem;
    image.dll_characteristics = header.dll_characteristics;
    image.stack_reserve = header.size_of_stack_reserve;
    directory_count = header.number_of_rva_and_sizes;
  } else {
    Pe32Header header = *header_at<Pe32Header>(image.bytes, optional);
    image.subsystem = header.subsystem;
    image.dll_characteristics = header.dll_characteristics;
    image.stack_reserve = header.size_of_stack_reserve;
    directory_count = header.number_of_rva_and_sizes;
  }
  auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
    uint64_t end = directories_at + sizeof(DataDirectory) * (uint64_t{index} + 1);
    if (index >= directory_count || end > optional_size) {
      return {0, 0};
    }
    DataDirectory entry = *header_at<DataDirectory>(
        image.bytes, optional + directories_at + sizeof(DataDirectory) * index);
    return {entry.virtual_address, entry.size};
  };
  uint64_t table = optional + optional_size;
  for (uint16_t i = 0; i < coff.number_of_sections; ++i) {
    std::optional<SectionHeader> h =
        header_at<SectionHeader>(image.bytes, table + sizeof(SectionHeader) * uint64_t{i});
    if (!h) {
      fail(why, "truncated section table");
      return std::nullopt;
    }
    PeSection s;
    s.name = std::string(h->name, sizeof h->name);
    s.name = s.name.substr(0, s.name.find('\0'));
    s.virtual_size = h->virtual_size;
    s.virtual_address = h->virtual_address;
    s.raw_size = h->size_of_raw_data;
    s.raw_offset = h->pointer_to_raw_data;
    image.sections.push_back(s);
  }
  if (auto [rva, size] = directory(directory_export); rva != 0 && size != 0) {
    if (auto exports = file_offset(image.sections, rva)) {
      uint32_t name_count = r.read<uint32_t>(*exports + 24);
      auto names = file_offset(image.sections, r.read<uint32_t>(*exports + 32));
      for (uint32_t i = 0; names && i < name_count && r.has(*names + 4 * uint64_t{i}, 4); ++i) {
        if (auto name = file_offset(image.sections, r.read<uint32_t>(*names + 4 * uint64_t{i}))) {
          image.exports.push_back(r.c_string(*name));
        }
      }
    }
  }
  if (auto [rva, size] = directory(directory_import); rva != 0 && size != 0) {
    if (auto imports = file_offset(image.sections, rva)) {
      for (uint64_t d = *imports; r.has(d, 20); d += 20) {
        uint32_t name_rva = r.read<uint32_t>(d + 12);
        if (name_rva == 0) {
          break;
        }
        if (auto name = file_offset(image.sections, name_rva)) {
          image.imported_dlls.push_back(r.c_string(*name));
        }
      }
    }
  }
  // Delay-load descriptors: 32 bytes each, the DLL's name at offset 4, a zero name at the end.
  if (auto [rva, size] = directory(directory_delay_import); rva != 0 && size != 0) {
    if (auto imports = file_offset(image.sections, rva)) {
      for (uint64_t d = *imports; r.has(d, 32); d += 32) {
        uint32_t name_rva = r.read<uint32_t>(d + 4);
        if (name_rva == 0) {
          break;
        }
        if (auto name = file_offset(image.sections, name_rva)) {
          image.delay_imported_dlls.push_back(r.c_string(*name));
        }
      }
    }
  }
  return image;
}

std::optional<PeImage> read_pe_image(const std::filesystem::path& path, std::string* why) {
  std::string bytes;
  // A failed read becomes nullopt with a short reason, so callers handle an unreadable file and a
  // wrong format in the same way; the exception's own message is dropped.
  try {
    bytes = read_regular_file(path, "the image");
  } catch (const PackError&) {
    fail(why, "cannot be read");
    return std::nullopt;
  }
  return parse_pe_image(std::move(bytes), why);
}
