// A reader for the parts of a PE image that the packer checks and the tests inspect: the headers,
// sections, exports, imports and resources. Works on the file's bytes; never runs anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct PeSection {
  std::string name;
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t raw_offset;
  uint32_t raw_size;
};

struct PeImage {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t subsystem = 0;
  uint16_t dll_characteristics = 0;
  uint64_t stack_reserve = 0;
  bool is_64_bit = true;  // a PE32+ optional header; false for the PE32 form of i386 programs
  std::vector<PeSection> sections;
  std::vector<std::string> exports;
  std::vector<std::string> imported_dlls;
  std::vector<std::string> delay_imported_dlls;
  std::string bytes;

  bool is_x86_64() const { return machine == 0x8664; }
  bool is_dll() const { return (characteristics & 0x2000) != 0; }
  bool is_console_program() const { return subsystem == 3; }
  bool exports_name(const std::string& name) const;
  const PeSection* section(const std::string& name) const;
  // The raw bytes of a section, as stored in the file (at most its virtual size).
  std::string section_bytes(const PeSection& section) const;
  // The data of the first resource with this numeric type and id (any language); without an id,
  // of the type's first resource, whatever its name.
  std::optional<std::string> resource(uint32_t type, std::optional<uint32_t> id) const;
};

// A COFF machine type as people name it: "x86-64", "i386 (32-bit x86)", "ARM64", ...
std::string machine_name(uint16_t machine);

// Parses `bytes`; nullopt when they are not a PE image with a 64-bit header or, for another
// machine than x86-64 and ARM64, a 32-bit one (reason in `why`).
std::optional<PeImage> parse_pe_image(std::string bytes, std::string* why = nullptr);

// Reads and parses a file; nullopt when it cannot be read or parse_pe_image refuses it.
std::optional<PeImage> read_pe_image(const std::filesystem::path& path, std::string* why = nullptr);
