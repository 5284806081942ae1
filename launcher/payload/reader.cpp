#include "payload/reader.h"

#include <cstring>

#include "diagnostics/diagnostics.h"
#include "payload/attached_data.h"
#include "payload_format.h"
#include "platform/system.h"
#include "testing/hooks.h"

PayloadBlock payload_block = {attached_data().block, attached_data().block_size};

namespace {

constexpr size_t output_buffer_size = 131072;

ZSTD_DCtx* decoder = nullptr;
uint8_t* output_buffer = nullptr;
ZSTD_inBuffer input_window = {nullptr, 0, 0};
// Between decodes: `size` bytes were produced, `pos` of them handed out already.
ZSTD_outBuffer output_window = {nullptr, 0, 0};
// Whether a decode has returned 0: the frame ended there, checksum confirmed. Asked again, the
// decoder would take the trailer for the start of another frame.
bool frame_complete = false;
// Whether the last decode filled its output: the decoder may then hold more output although all
// input is consumed, so it must be asked again before the frame counts as cut short.
bool output_pending = false;
void (*settle_before_failure)() = nullptr;

[[noreturn]] void decode_failed() {
  if (settle_before_failure != nullptr) {
    settle_before_failure();
  }
  fatal_error(msg_decode_failed);
}

}  // namespace

void payload_open() {
  if (payload_block.size < payload_magic_size ||
      memcmp(payload_block.data, payload_magic, payload_magic_size) != 0) {
    fatal_error(msg_no_payload_header);
  }
  output_buffer = static_cast<uint8_t*>(sys.malloc(output_buffer_size));
  if (output_buffer == nullptr) {
    fatal_error(msg_out_of_memory);
  }
  decoder = sys.ZSTD_createDCtx();
  if (decoder == nullptr) {
    fatal_error(msg_out_of_memory);
  }
  input_window = {payload_block.data + payload_magic_size, payload_block.size - payload_magic_size,
                  0};
  output_window = {output_buffer, 0, 0};
  frame_complete = false;
  output_pending = false;
}

PayloadBlock payload_input() { return payload_block; }

void payload_read(void* destination, uint64_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  while (count > 0) {
    size_t unread = output_window.size - output_window.pos;
    if (unread > 0) {
      size_t k = count < unread ? static_cast<size_t>(count) : unread;
      memcpy(out, output_buffer + output_window.pos, k);
      output_window.pos += k;
      out += k;
      count -= k;
    } else if (input_window.pos < input_window.size || output_pending) {
      // A read of a buffer's worth or more is decoded straight into its destination, which
      // spares a copy of the bulk of the payload; a smaller one goes through the buffer, whose
      // rest serves the reads after it.
      bool direct = count >= output_buffer_size;
      ZSTD_outBuffer target = {direct ? out : output_buffer,
                               direct ? static_cast<size_t>(count) : output_buffer_size, 0};
      size_t result = ZSTD_decompressStream(decoder, &target, &input_window);
      if (ZSTD_isError(result)) {
        decode_failed();
      }
      output_pending = target.pos == target.size;
      frame_complete = result == 0;
      if (direct) {
        out += target.pos;
        count -= target.pos;
      } else {
        output_window.size = target.pos;
        output_window.pos = 0;
      }
    } else {
      decode_failed();
    }
  }
}

void payload_finish() {
  // Whatever is left of the last decode's output lies after the end marker.
  if (output_window.pos < output_window.size) {
    decode_failed();
  }
  while (!frame_complete) {
    output_window.pos = 0;
    output_window.size = output_buffer_size;
    size_t result = ZSTD_decompressStream(decoder, &output_window, &input_window);
    bool produced = output_window.pos > 0;
    output_window.size = output_window.pos = 0;
    // An error here includes a content checksum that does not match the decoded bytes.
    if (ZSTD_isError(result) || produced) {
      decode_failed();
    }
    frame_complete = result == 0;
    // The frame is not complete and nothing is left to complete it.
    if (!frame_complete && input_window.pos == input_window.size) {
      decode_failed();
    }
  }
}

void payload_before_failure(void (*settle)()) { settle_before_failure = settle; }

void payload_close() {
  ZSTD_freeDCtx(decoder);
  free(output_buffer);
  decoder = nullptr;
  output_buffer = nullptr;
  output_window = {nullptr, 0, 0};
}
