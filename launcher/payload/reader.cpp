#include "payload/reader.h"

#include <atomic>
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

// The decoder's one large allocation holds its window (and, before it, a block-sized input
// buffer); the others are far smaller than this.
constexpr size_t window_allocation_minimum = size_t{1} << 20;
// Published for the read-ahead thread: `window_size` before `window_data`.
std::atomic<uint8_t*> window_data{nullptr};
std::atomic<uint64_t> window_size{0};
std::atomic<uint64_t> produced{0};
// Threads between payload_hold_window and payload_release_window. Sequentially consistent with
// `window_data`: a holder either sees the pointer cleared, or the free sees the holder and waits.
std::atomic<int> window_holders{0};

void* allocate_for_decoder(void*, size_t size) {
  void* memory = sys.malloc(size);
  if (memory != nullptr && size >= window_allocation_minimum) {
    window_size.store(size, std::memory_order_relaxed);
    window_data.store(static_cast<uint8_t*>(memory), std::memory_order_release);
  }
  return memory;
}

void free_for_decoder(void*, void* memory) {
  if (memory != nullptr && memory == window_data.load(std::memory_order_relaxed)) {
    window_data.store(nullptr);
    // At most one turn of the read-ahead.
    while (window_holders.load() != 0) {
      Sleep(1);
    }
  }
  sys.free(memory);
}

// Only the decoding thread counts; others read.
void count_produced(size_t bytes) {
  produced.store(produced.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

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
  // A new decoder allocates a window of its own.
  window_data.store(nullptr, std::memory_order_relaxed);
  produced.store(0, std::memory_order_relaxed);
  decoder = sys.ZSTD_createDCtx_advanced({allocate_for_decoder, free_for_decoder, nullptr});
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

DecoderWindow payload_hold_window() {
  window_holders.fetch_add(1);
  uint8_t* data = window_data.load();
  return {data, data == nullptr ? 0 : window_size.load(std::memory_order_relaxed)};
}

void payload_release_window() { window_holders.fetch_sub(1, std::memory_order_release); }

uint64_t payload_produced() { return produced.load(std::memory_order_relaxed); }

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
      count_produced(target.pos);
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
