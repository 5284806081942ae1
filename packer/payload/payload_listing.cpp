#include "payload/payload_listing.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "host/interrupts.h"
#include "host/pack_error.h"
#include "payload_format.h"

namespace {

// The entry stream of a block whose magic has been checked, decoded on demand from the frame's
// bytes, which are read in pieces of the decoder's preferred input size; every way in which the
// frame can end wrongly is reported.
class FrameReader {
 public:
  FrameReader(const ByteSource& block, const ByteSink& on_block)
      : block_(block),
        on_block_(on_block),
        context_(ZSTD_createDCtx(), ZSTD_freeDCtx),
        next_(payload_magic_size),
        end_(block.size() - payload_trailer_size),
        input_buffer_(ZSTD_DStreamInSize()),
        buffer_(ZSTD_DStreamOutSize()) {
    if (!context_) {
      throw PackError("out of memory");
    }
  }

  // Exactly `count` further bytes, copied to `destination` (skipped when it is null); throws when
  // the frame ends first.
  void read(void* destination, uint64_t count, const char* inside) {
    auto* out = static_cast<char*>(destination);
    while (count > 0) {
      if (position_ == available_ && !decode()) {
        throw PackError(std::string("the payload ends inside ") + inside);
      }
      size_t k = std::min<uint64_t>(count, available_ - position_);
      if (out != nullptr) {
        memcpy(out, buffer_.data() + position_, k);
        out += k;
      }
      position_ += k;
      count -= k;
    }
  }

  // After the end marker: the frame must end here, and the trailer follow at once.
  void finish() {
    if (position_ < available_ || decode()) {
      throw PackError("the payload holds data after its end marker");
    }
    if (input_.pos != input_.size || next_ != end_) {
      throw PackError("the payload holds bytes between its frame and its trailer");
    }
  }

 private:
  // Decodes more of the frame; false once it is complete. Throws on a decode error (a checksum
  // that does not match among them) or a frame cut short.
  bool decode() {
    while (!complete_) {
      check_interrupted();  // a big launcher takes seconds to list, verify or extract
      if (input_.pos == input_.size && next_ < end_) {
        refill();
      }
      ZSTD_outBuffer output = {buffer_.data(), buffer_.size(), 0};
      size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
      if (ZSTD_isError(result)) {
        throw PackError(std::string("the payload does not decode: ") + ZSTD_getErrorName(result));
      }
      complete_ = result == 0;
      available_ = output.pos;
      position_ = 0;
      if (output.pos > 0) {
        return true;
      }
      if (!complete_ && input_.pos == input_.size && next_ == end_) {
        throw PackError("the payload's frame is cut short");
      }
    }
    return false;
  }

  void refill() {
    size_t k = static_cast<size_t>(std::min<uint64_t>(end_ - next_, input_buffer_.size()));
    block_.read(next_, input_buffer_.data(), k);
    if (on_block_) {
      on_block_(input_buffer_.data(), k);
    }
    next_ += k;
    input_ = {input_buffer_.data(), k, 0};
  }

  const ByteSource& block_;
  ByteSink on_block_;  // a copy: callers pass temporaries (nullptr among them)
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context_;
  uint64_t next_;  // the block's next byte to read into the input buffer
  uint64_t end_;   // where the frame's bytes end: the trailer's start
  std::vector<char> input_buffer_;
  ZSTD_inBuffer input_ = {nullptr, 0, 0};
  std::vector<char> buffer_;
  size_t available_ = 0;
  size_t position_ = 0;
  bool complete_ = false;
};

void check_magic(const ByteSource& block) {
  uint8_t magic[payload_magic_size];
  if (block.size() < payload_magic_size + payload_trailer_size ||
      (block.read(0, magic, sizeof magic), memcmp(magic, payload_magic, sizeof magic) != 0)) {
    throw PackError("no payload block (the magic is missing)");
  }
}

// The magic and the trailer, which the walk hands to `on_block` in their places.
struct BlockEnds {
  uint8_t magic[payload_magic_size];
  uint8_t trailer[payload_trailer_size];
};

BlockEnds check_block_layout(const ByteSource& block) {
  check_magic(block);
  BlockEnds ends;
  block.read(0, ends.magic, sizeof ends.magic);
  block.read(block.size() - payload_trailer_size, ends.trailer, sizeof ends.trailer);
  uint64_t stated = 0;
  memcpy(&stated, ends.trailer + 1, 8);
  if (stated != block.size() - 8 || ends.trailer[0] != 0) {
    throw PackError("the payload block's trailer does not match its length");
  }
  return ends;
}

// Reads one name; empty at the end marker.
std::u16string read_name(FrameReader& frame) {
  std::u16string name;
  for (;;) {
    uint8_t unit[2];
    frame.read(unit, 2, "an entry name");
    char16_t value = static_cast<char16_t>(unit[0] | unit[1] << 8);
    if (value == 0) {
      return name;
    }
    if (name.size() == payload_max_name_units) {
      throw PackError("an entry name is longer than " + std::to_string(payload_max_name_units) +
                      " UTF-16 units");
    }
    name.push_back(value);
  }
}

uint64_t read_size(FrameReader& frame) {
  uint8_t bytes[8];
  frame.read(bytes, 8, "an entry");
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) {
    size = size << 8 | bytes[i];
  }
  return size;
}

}  // namespace

std::u16string first_entry_name(const ByteSource& block) {
  check_magic(block);
  FrameReader frame(block, nullptr);
  std::u16string name = read_name(frame);
  if (name.empty()) {
    throw PackError("the payload holds no entry");
  }
  return name;
}

void walk_entries(const ByteSource& block,
                  const std::function<void(const std::u16string&, uint64_t)>& on_entry,
                  const std::function<void(const char*, size_t)>& on_data,
                  const ByteSink& on_block) {
  BlockEnds ends = check_block_layout(block);
  if (on_block) {
    on_block(reinterpret_cast<const char*>(ends.magic), sizeof ends.magic);
  }
  FrameReader frame(block, on_block);
  std::vector<char> chunk(1 << 20);
  for (;;) {
    std::u16string name = read_name(frame);
    if (name.empty()) {
      break;
    }
    uint64_t size = read_size(frame);
    on_entry(name, size);
    if (!on_data) {
      frame.read(nullptr, size, "an entry");
      continue;
    }
    while (size > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(size, chunk.size()));
      frame.read(chunk.data(), k, "an entry");
      on_data(chunk.data(), k);
      size -= k;
    }
  }
  frame.finish();
  if (on_block) {
    on_block(reinterpret_cast<const char*>(ends.trailer), sizeof ends.trailer);
  }
}

std::vector<ListedEntry> list_payload_block(const ByteSource& block, const ByteSink& on_block) {
  std::vector<ListedEntry> entries;
  walk_entries(
      block,
      [&](const std::u16string& name, uint64_t size) {
        entries.push_back({name, size});
      },
      nullptr, on_block);
  return entries;
}
