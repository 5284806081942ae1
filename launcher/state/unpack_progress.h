// How far the unpacking has come, for the splash screen's bar: the bytes of payload files written
// so far by this process. The extraction's writers add to it; the splash thread reads it.
#pragma once

#include <atomic>
#include <cstdint>

inline std::atomic<uint64_t> payload_bytes_written{0};
