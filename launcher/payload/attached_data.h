// The payload block and launch record that talven-pack wrote into this launcher's image, found in
// the image's payload section (payload_section.h) at run time.
#pragma once

#include <cstdint>

#include "launch_record.h"

struct AttachedData {
  const uint8_t* block;  // null, with size 0, when the image carries no payload section
  uint64_t block_size;
  const LaunchRecord* record;  // null without a payload section
};

// Looks for the payload section in the image mapped at `image_base` (its headers as the loader
// mapped them). Gives an empty result when there is none, or when its header or its length does
// not hold what it announces.
AttachedData find_attached_data(const uint8_t* image_base);

// The attached data of this process's own image, looked up on the first call.
const AttachedData& attached_data();
