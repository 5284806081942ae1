#include "payload_fuzz.h"

#include "payload/reader.h"
#include "payload_format.h"
#include "testing/hooks.h"

namespace {

// A frame a few kilobytes long can promise gigabytes; far more than any fixture holds.
constexpr uint64_t stream_limit = uint64_t{64} << 20;

// The launcher copies entry data through a buffer of this size.
uint8_t copy_buffer[32768];

// Reads one name; false at the end marker or at a name too long for the launcher.
bool read_name(uint64_t& delivered) {
  for (size_t units = 0;; ++units) {
    uint16_t unit;
    payload_read(&unit, sizeof unit);
    delivered += sizeof unit;
    if (unit == 0) {
      return units > 0;
    }
    if (units == payload_max_name_units) {
      return false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PayloadBlock saved = payload_block;
  payload_block = {data, size};
  payload_open();
  uint64_t delivered = 0;
  while (delivered < stream_limit && read_name(delivered)) {
    uint64_t remaining;
    payload_read(&remaining, sizeof remaining);
    delivered += sizeof remaining;
    while (remaining > 0 && delivered < stream_limit) {
      uint64_t chunk = remaining < sizeof copy_buffer ? remaining : sizeof copy_buffer;
      payload_read(copy_buffer, chunk);
      remaining -= chunk;
      delivered += chunk;
    }
  }
  payload_close();
  payload_block = saved;
  return 0;
}
