// The headers of a PE image, field by field, named once for the packer's reader (pe_image) and
// its writer (launcher_image). Laid out as the file holds them: little-endian, each field at its
// natural alignment, so that no struct has padding the file does not (checked below).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

static_assert(std::endian::native == std::endian::little, "the structs are the file's bytes");

// The DOS header's field that holds the offset of the "PE\0\0" signature.
inline constexpr size_t dos_pe_offset_at = 0x3C;

struct CoffFileHeader {
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};

struct DataDirectory {
  uint32_t virtual_address;
  uint32_t size;
};

// The optional header of PE32+ (64-bit) images, without the data directories that follow it.
struct Pe32PlusHeader {
  uint16_t magic;  // 0x20B
  uint8_t major_linker_version;
  uint8_t minor_linker_version;
  uint32_t size_of_code;
  uint32_t size_of_initialized_data;
  uint32_t size_of_uninitialized_data;
  uint32_t address_of_entry_point;
  uint32_t base_of_code;
  uint64_t image_base;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t major_operating_system_version;
  uint16_t minor_operating_system_version;
  uint16_t major_image_version;
  uint16_t minor_image_version;
  uint16_t major_subsystem_version;
  uint16_t minor_subsystem_version;
  uint32_t win32_version_value;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t checksum;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint64_t size_of_stack_reserve;
  uint64_t size_of_stack_commit;
  uint64_t size_of_heap_reserve;
  uint64_t size_of_heap_commit;
  uint32_t loader_flags;
  uint32_t number_of_rva_and_sizes;
};

// The optional header of PE32 (32-bit) images: the same fields as far as dll_characteristics,
// at the same offsets (base_of_data and a 32-bit image base take image_base's 8 bytes), then
// 32-bit sizes.
struct Pe32Header {
  uint16_t magic;  // 0x10B
  uint8_t major_linker_version;
  uint8_t minor_linker_version;
  uint32_t size_of_code;
  uint32_t size_of_initialized_data;
  uint32_t size_of_uninitialized_data;
  uint32_t address_of_entry_point;
  uint32_t base_of_code;
  uint32_t base_of_data;
  uint32_t image_base;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t major_operating_system_version;
  uint16_t minor_operating_system_version;
  uint16_t major_image_version;
  uint16_t minor_image_version;
  uint16_t major_subsystem_version;
  uint16_t minor_subsystem_version;
  uint32_t win32_version_value;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t checksum;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint32_t size_of_stack_reserve;
  uint32_t size_of_stack_commit;
  uint32_t size_of_heap_reserve;
  uint32_t size_of_heap_commit;
  uint32_t loader_flags;
  uint32_t number_of_rva_and_sizes;
};

struct SectionHeader {
  char name[8];  // zero-padded, not always zero-terminated
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_linenumbers;
  uint16_t number_of_relocations;
  uint16_t number_of_linenumbers;
  uint32_t characteristics;
};

static_assert(sizeof(CoffFileHeader) == 20 && sizeof(DataDirectory) == 8);
static_assert(sizeof(Pe32PlusHeader) == 112 && sizeof(Pe32Header) == 96);
static_assert(offsetof(Pe32PlusHeader, checksum) == 64 && offsetof(Pe32Header, checksum) == 64);
static_assert(offsetof(Pe32PlusHeader, subsystem) == offsetof(Pe32Header, subsystem));
static_assert(sizeof(SectionHeader) == 40);

inline constexpr uint16_t pe32_magic = 0x10B, pe32_plus_magic = 0x20B;
inline constexpr uint16_t subsystem_windows_gui = 2, subsystem_windows_console = 3;
// Indices into the data directories.
inline constexpr size_t directory_export = 0, directory_import = 1, directory_resource = 2,
                        directory_certificate = 4, directory_delay_import = 13;

// The header of type T at `offset` in `bytes`, or nullopt when it does not lie wholly inside.
template <typename T>
std::optional<T> header_at(const std::string& bytes, uint64_t offset) {
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) {
    return std::nullopt;
  }
  T value;
  memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Writes `value` over the bytes at `offset`, which must lie wholly inside `bytes`.
template <typename T>
void put_header(std::string& bytes, uint64_t offset, const T& value) {
  memcpy(bytes.data() + offset, &value, sizeof(T));
}
