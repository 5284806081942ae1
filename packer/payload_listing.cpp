/*
 * Decodes payload blocks held in memory, and cuts the block and the launch record out of a
 * launcher's .talven section. Listing checks the magic, then pulls names, sizes and bytes in
 * stream order through one StreamDecoder, dropping the file bytes as they are decoded. The two
 * extract functions decode nothing: they go by the length stored at the start of the section.
 */
#include "payload_listing.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "pack_error.h"
#include "payload_format.h"
#include "pe_image.h"

namespace {

// Pulls the decoded entry stream on demand.
class StreamDecoder {
 public:
  // The input is the frame alone, without magic and trailer. check_magic must have passed, or the
  // unsigned subtraction wraps. The block must outlive the decoder, which keeps a pointer into it.
  explicit StreamDecoder(const std::string& block)
      : context_(ZSTD_createDCtx(), ZSTD_freeDCtx),
        input_{block.data() + payload_magic_size,
               block.size() - payload_magic_size - payload_trailer_size, 0},
        buffer_(ZSTD_DStreamOutSize()) {
    if (!context_) {
      throw PackError("out of memory");
    }
  }

  // Exactly `count` bytes, or false at the end of the frame.
  bool read(void* destination, uint64_t count) {
    // A null destination skips the bytes. Decoded leftovers go out first: with 3 left and 8
    // wanted, the loop copies 3, decodes on and copies 5. On false, part of the bytes may already
    // have been delivered.
    auto* out = static_cast<char*>(destination);
    while (count > 0) {
      if (position_ < available_) {
        size_t k = std::min<uint64_t>(count, available_ - position_);
        if (out != nullptr) {
          memcpy(out, buffer_.data() + position_, k);
          out += k;
        }
        position_ += k;
        count -= k;
        continue;
      }
      // A full output buffer can mean that zstd still holds decoded bytes, so used-up input alone
      // does not end the stream.
      if (input_.pos == input_.size && !pending_) {
        return false;
      }
      ZSTD_outBuffer output = {buffer_.data(), buffer_.size(), 0};
      size_t result = ZSTD_decompressStream(context_.get(), &output, &input_);
      if (ZSTD_isError(result)) {
        throw PackError(std::string("the payload does not decode: ") + ZSTD_getErrorName(result));
      }
      pending_ = output.pos == output.size;
      available_ = output.pos;
      position_ = 0;
      if (output.pos == 0 && input_.pos == input_.size) {
        return false;
      }
    }
    return true;
  }

 private:
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context_;
  ZSTD_inBuffer input_;
  std::vector<char> buffer_;
  size_t available_ = 0;
  size_t position_ = 0;
  bool pending_ = false;
};

void check_magic(const std::string& block) {
  if (block.size() < payload_magic_size + payload_trailer_size ||
      memcmp(block.data(), payload_magic, payload_magic_size) != 0) {
    throw PackError("no payload block (the magic is missing)");
  }
}

// An empty result is the end marker: a zero unit where a name would start.
std::u16string read_name(StreamDecoder& decoder) {
  std::u16string name;
  for (;;) {
    uint16_t unit = 0;
    if (!decoder.read(&unit, 2)) {
      throw PackError("the payload ends inside an entry name");
    }
    if (unit == 0) {
      return name;
    }
    name.push_back(static_cast<char16_t>(unit));
  }
}

// The launcher's payload section and the block's length, which it holds in its first 8 bytes.
std::pair<std::string, uint64_t> payload_section(const std::string& launcher_path) {
  std::string why;
  auto image = read_pe_image(launcher_path, &why);
  if (!image) {
    throw PackError("'" + launcher_path + "' is not a launcher: " + why);
  }
  const PeSection* section = image->section(".talven");
  if (section == nullptr) {
    throw PackError("'" + launcher_path + "' carries no payload");
  }
  // The section holds the block's length, padding to 16 bytes, the block, padding to the next
  // 16 bytes and the launch record.
  std::string bytes = image->section_bytes(*section);
  uint64_t length = 0;
  if (bytes.size() >= 16) {
    memcpy(&length, bytes.data(), 8);
  }
  // The size test comes first so that the subtraction cannot wrap; adding 16 to the length instead
  // could overflow on a damaged value.
  if (bytes.size() < 16 || length > bytes.size() - 16) {
    throw PackError("'" + launcher_path + "' carries a damaged payload section");
  }
  return {std::move(bytes), length};
}

}  // namespace

std::u16string first_entry_name(const std::string& block) {
  check_magic(block);
  StreamDecoder decoder(block);
  std::u16string name = read_name(decoder);
  if (name.empty()) {
    throw PackError("the payload holds no entry");
  }
  return name;
}

std::vector<ListedEntry> list_payload_block(const std::string& block) {
  check_magic(block);
  uint64_t stated = 0;
  memcpy(&stated, block.data() + block.size() - 8, 8);
  // A 100-byte frame makes a block of 3 + 100 + 9 = 112 bytes, whose trailer states 104.
  if (stated != block.size() - 8 || block[block.size() - 9] != '\0') {
    throw PackError("the payload block's trailer does not match its length");
  }
  StreamDecoder decoder(block);
  std::vector<ListedEntry> entries;
  for (;;) {
    std::u16string name = read_name(decoder);
    if (name.empty()) {
      return entries;
    }
    uint64_t size = 0;
    // The size must be read before it serves as a count; skipping that many bytes leaves the
    // decoder at the next name.
    bool whole = decoder.read(&size, 8) && decoder.read(nullptr, size);
    if (!whole) {
      throw PackError("the payload ends inside an entry");
    }
    entries.push_back({std::move(name), size});
  }
}

std::string extract_payload_block(const std::string& launcher_path) {
  auto [bytes, length] = payload_section(launcher_path);
  return bytes.substr(16, length);
}

std::string extract_launch_record(const std::string& launcher_path) {
  auto [bytes, length] = payload_section(launcher_path);
  // Rounds the block's end up to a multiple of 16: a length of 100 ends at 116, and 131 / 16 * 16
  // gives 128.
  uint64_t record = (16 + length + 15) / 16 * 16;
  return record < bytes.size() ? bytes.substr(record) : std::string();
}
