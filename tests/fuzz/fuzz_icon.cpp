// The .ico reader, and the resource section built from an icon it accepts: any bytes are refused
// with a PackError or taken apart within their bounds, never read past.
#include <string>

#include "host/pack_error.h"
#include "image/icon.h"
#include "image/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string ico(reinterpret_cast<const char*>(data), size);
  try {
    icon_images(ico, "fuzzed.ico");
    resource_section(launcher_resources(ico, "", "<assembly/>"), 0x10000);
  } catch (const PackError&) {
  }
  return 0;
}
