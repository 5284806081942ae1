#include "payload_fuzz.h"

#include <cwchar>

#include "payload/extraction.h"
#include "payload/reader.h"

namespace {

// A frame a few kilobytes long can promise gigabytes; far more than any fixture holds.
constexpr uint64_t stream_limit = uint64_t{64} << 20;

// The launcher copies entry data through a buffer of this size.
uint8_t copy_buffer[32768];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PayloadBlock saved = payload_block;
  payload_block = {data, size};
  payload_open();
  uint64_t delivered = 0;
  // Names go through the launcher's own `read_entry_name`; the contents are read as
  // `extract_entry` reads them, without writing them anywhere.
  bool at_end_marker = false;
  while (delivered < stream_limit) {
    if (read_entry_name() == EntryKind::end_marker) {
      at_end_marker = true;
      break;
    }
    delivered += 2 * (wcslen(target_path) + 1);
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
  // The parent role confirms the frame's end before it starts a child.
  if (at_end_marker) {
    payload_finish();
  }
  payload_close();
  payload_block = saved;
  return 0;
}
