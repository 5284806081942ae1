// Payload blocks made in the test itself, without a compressor: the magic and one Zstandard frame
// of raw (stored) blocks, no checksum, no content size, then the trailer.
#pragma once

#include <string>

// The block around `content`, in a frame that declares a 2^`window_log` byte window (10 to 31;
// raw blocks of up to 128 KiB fit any window from 2^17).
std::string stored_block(const std::string& content, int window_log = 17);
