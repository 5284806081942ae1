// Test programs link the launcher library, whose reader refers to the linked payload block. This
// one holds only the magic; tests point `payload_block` at the blocks they read.
#include <cstdint>

#include "launch_record.h"
#include "payload_format.h"

extern "C" const uint8_t TALVEN_PAYLOAD_DATA_SYMBOL[] = {0x51, 0x5A, 0x58};
extern "C" const uint64_t TALVEN_PAYLOAD_SIZE_SYMBOL = 3;
extern "C" const LaunchRecord TALVEN_LAUNCH_RECORD_SYMBOL = {};
