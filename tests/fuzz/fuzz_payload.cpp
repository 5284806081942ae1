// The payload reader of --verify, --list and --extract, and the launch record's decoder: any
// bytes are a block that verifies or one refused with a PackError, decoded within their bounds.
#include <string>

#include "host/pack_error.h"
#include "payload/launch_settings.h"
#include "payload/payload_inspect.h"
#include "payload/payload_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string block(reinterpret_cast<const char*>(data), size);
  try {
    verify_payload_block(block);
  } catch (const PackError&) {
  }
  try {
    list_payload_block(block);
  } catch (const PackError&) {
  }
  try {
    first_entry_name(block);
  } catch (const PackError&) {
  }
  decode_launch_record(block);
  return 0;
}
