// The stream reader over the payload block: "QZX", one Zstandard frame, 0x00, a 64-bit length.
// One front-to-back pass; every failure ends the process with exit code 2.
#pragma once

#include <atomic>
#include <cstdint>

// Checks the magic and creates the decoder and its 128 KiB output buffer, or ends the process with
// "couldn't find attached data header" or "couldn't allocate memory".
void payload_open();

// Copies exactly `count` further bytes of the entry stream into `destination`, or ends the process
// with "couldn't decode attached data".
void payload_read(void* destination, uint64_t count);

// After the end marker: drives the decoder to the end of the frame, which must hold no further
// content and, when it carries one, a matching content checksum; otherwise ends the process with
// "couldn't decode attached data". The trailer after the frame is not looked at.
void payload_finish();

// Sets what runs before a decode failure ends the process (nullptr: nothing): the extraction
// settles its writers there, so that an earlier entry's failure is the one reported.
void payload_before_failure(void (*settle)());

// Where a payload block lies in memory.
struct PayloadBlock {
  const uint8_t* data;
  uint64_t size;
};

// The block the reader reads: the block in the launcher's payload section (none: size 0) unless
// it is pointed elsewhere before `payload_open` (tests, the benchmark driver).
extern PayloadBlock payload_block;

// The attached block as it lies in memory, compressed: the extraction weighs its size before it
// starts writer threads, and reads its pages ahead of the decoder.
PayloadBlock payload_input();

// The decoder's one large allocation: a block-sized input buffer, then the window it writes its
// output into, from a frame's header on, wrapping to the window's start once the content outgrows
// it. It is told from the decoder's other allocations by its size, which `payload_open` computes
// from the frame's header (its window size, block size and content size) as zstd sizes it. It is
// released by `payload_close`, or by the decoder itself when another frame follows that needs
// other buffers. Another thread may touch its pages between `payload_hold_window` (`data` nullptr:
// none yet, or none of that size) and `payload_release_window`, but only without changing a byte:
// the decoder writes about a block past `payload_produced` bytes into it, and reads its history
// behind that. A window that is held is freed only once it is released.
struct DecoderWindow {
  uint8_t* data;
  uint64_t size;
};
DecoderWindow payload_hold_window();
void payload_release_window();

// The bytes of content decoded since `payload_open` (over every frame). Any thread may ask.
uint64_t payload_produced();

// Waits until `payload_produced` reaches `count`, or `give_up` is true: whoever sets it calls
// `payload_wake_output_waiter` after. One waiting thread at a time.
void payload_wait_for_output(uint64_t count, const std::atomic<bool>& give_up);
void payload_wake_output_waiter();

// Releases the decoder and its output buffer. A later `payload_open` starts a new pass.
void payload_close();
