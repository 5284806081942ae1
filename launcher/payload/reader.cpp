#include "payload/reader.h"

#include <atomic>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "payload/attached_data.h"
#include "payload_format.h"
#include "platform/system.h"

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

// The decoder's one large allocation: a block-sized input buffer, then its window. Known from the
// frame's header before the decoder allocates it, so that no other allocation is taken for it.
size_t window_allocation_size = 0;
// Published for the read-ahead thread, which holds `window_lock` shared while it touches the
// window; the free takes it exclusive, so it waits for at most one turn of the read-ahead.
SRWLOCK window_lock = SRWLOCK_INIT;
uint8_t* window_data = nullptr;
std::atomic<uint64_t> produced{0};
// A thread waiting for output: the count it waits for (UINT64_MAX: none waits), under
// `output_lock`, with the condition that the decoding thread signals once the count is reached.
SRWLOCK output_lock = SRWLOCK_INIT;
CONDITION_VARIABLE output_reached = CONDITION_VARIABLE_INIT;
std::atomic<uint64_t> output_wanted{UINT64_MAX};

// What zstd's streaming decoder allocates at once for a frame with this header: its input buffer
// (a block at most, and at least the 4 bytes of a checksum) and its window, as
// ZSTD_decompressStream sizes them. 0 when the header cannot be read.
size_t expected_window_allocation(const uint8_t* frame, size_t size) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, frame, size) != 0 || header.frameType != ZSTD_frame) {
    return 0;
  }
  uint64_t window = header.windowSize < 1024 ? 1024 : header.windowSize;
  size_t input = header.blockSizeMax > 4 ? header.blockSizeMax : 4;
  return input + ZSTD_decodingBufferSize_min(window, header.frameContentSize);
}

void* allocate_for_decoder(void*, size_t size) {
  void* memory = sys.malloc(size);
  if (memory != nullptr && size == window_allocation_size && window_allocation_size != 0) {
    AcquireSRWLockExclusive(&window_lock);
    window_data = static_cast<uint8_t*>(memory);
    ReleaseSRWLockExclusive(&window_lock);
  }
  return memory;
}

void free_for_decoder(void*, void* memory) {
  if (memory != nullptr) {
    AcquireSRWLockExclusive(&window_lock);
    if (memory == window_data) {
      window_data = nullptr;
    }
    ReleaseSRWLockExclusive(&window_lock);
  }
  sys.free(memory);
}

// Only the decoding thread counts; others read.
void count_produced(size_t bytes) {
  uint64_t now = produced.load(std::memory_order_relaxed) + bytes;
  produced.store(now);
  if (now >= output_wanted.load()) {
    AcquireSRWLockExclusive(&output_lock);
    output_wanted.store(UINT64_MAX);
    WakeAllConditionVariable(&output_reached);
    ReleaseSRWLockExclusive(&output_lock);
  }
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
  AcquireSRWLockExclusive(&window_lock);
  window_data = nullptr;
  ReleaseSRWLockExclusive(&window_lock);
  window_allocation_size =
      expected_window_allocation(payload_block.data + payload_magic_size,
                                 static_cast<size_t>(payload_block.size - payload_magic_size));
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
  AcquireSRWLockShared(&window_lock);
  return {window_data, window_data == nullptr ? 0 : window_allocation_size};
}

void payload_release_window() { ReleaseSRWLockShared(&window_lock); }

void payload_wait_for_output(uint64_t count, const std::atomic<bool>& give_up) {
  AcquireSRWLockExclusive(&output_lock);
  while (!give_up.load() && produced.load() < count) {
    output_wanted.store(count);
    // Seen by the decoding thread after its count, or this thread sees the count: both are
    // sequentially consistent.
    if (produced.load() >= count) {
      break;
    }
    SleepConditionVariableSRW(&output_reached, &output_lock, INFINITE, 0);
  }
  output_wanted.store(UINT64_MAX);
  ReleaseSRWLockExclusive(&output_lock);
}

void payload_wake_output_waiter() {
  AcquireSRWLockExclusive(&output_lock);
  WakeAllConditionVariable(&output_reached);
  ReleaseSRWLockExclusive(&output_lock);
}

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
