// The PE reader: any bytes parse or are refused, and every look-up the packer makes into an
// image it accepts (sections, exports, resources) stays within the bytes.
#include <string>

#include "image/pe_image.h"
#include "image/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why;
  auto image = parse_pe_image(std::string(reinterpret_cast<const char*>(data), size), &why);
  if (!image) {
    return 0;
  }
  for (const PeSection& section : image->sections) {
    image->section_bytes(section);
  }
  for (uint32_t type : {rt_icon, rt_group_icon, rt_version, rt_manifest}) {
    image->resource(type, 1);
  }
  image->exports_name("run_code");
  return 0;
}
