#include "payload/attached_data.h"

#include <cstring>

#include "payload_section.h"
#include "talven_version.h"

// The linker's symbol for the start of this image: its DOS header.
extern "C" const uint8_t __ImageBase[];

// talven-pack looks for this in the kit's images, and writes launchers only from a kit of its own
// version.
extern "C" __attribute__((used)) const char talven_kit_marker[] = TALVEN_KIT_MARKER TALVEN_VERSION;

namespace {

template <typename T>
T read_at(const uint8_t* base, uint64_t offset) {
  T value;
  memcpy(&value, base + offset, sizeof value);
  return value;
}

}  // namespace

AttachedData find_attached_data(const uint8_t* image_base) {
  const AttachedData none = {nullptr, 0, nullptr};
  // The loader has checked these headers before any of our code runs; only the section's own
  // content comes from talven-pack and is checked here.
  uint32_t nt = read_at<uint32_t>(image_base, 0x3C);
  uint16_t section_count = read_at<uint16_t>(image_base, nt + 6);
  uint16_t optional_size = read_at<uint16_t>(image_base, nt + 20);
  uint64_t table = uint64_t{nt} + 24 + optional_size;
  for (uint16_t i = 0; i < section_count; ++i) {
    const uint8_t* header = image_base + table + 40 * uint64_t{i};
    if (memcmp(header, payload_section_name, sizeof payload_section_name) != 0) {
      continue;
    }
    uint32_t virtual_size = read_at<uint32_t>(header, 8);
    uint32_t virtual_address = read_at<uint32_t>(header, 12);
    const uint8_t* section = image_base + virtual_address;
    if (virtual_size < payload_section_header_size ||
        memcmp(section, payload_section_magic, sizeof payload_section_magic) != 0) {
      return none;
    }
    uint64_t block_size = read_at<uint64_t>(section, 8);
    if (block_size > virtual_size || payload_section_size(block_size) > virtual_size) {
      return none;
    }
    return {
        section + payload_section_header_size, block_size,
        reinterpret_cast<const LaunchRecord*>(section + payload_section_record_offset(block_size))};
  }
  return none;
}

const AttachedData& attached_data() {
  // Not a function-local static: its guard would link the C++ runtime's thread support into every
  // launcher. The first call comes from the main thread's start-up, before any other thread runs.
  static AttachedData data;
  static bool looked = false;
  if (!looked) {
    data = find_attached_data(__ImageBase);
    looked = true;
  }
  return data;
}
