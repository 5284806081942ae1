// What of the machine a pack may use, for sizing its compressor.
#pragma once

#include <cstdint>
#include <string>

// The memory this process may use, in bytes: the machine's physical memory, or less where a
// control group (a container's limit) holds the process to less; 0 when the system cannot tell.
uint64_t usable_memory_bytes();

// The processors this process may run on (its affinity, which a container's cpuset or taskset
// narrows); 0 when the system cannot tell.
unsigned usable_processors();

// The smallest memory limit of the control groups that `listing` (/proc/self/cgroup's text) names,
// read below `root` (/sys/fs/cgroup): version 2's memory.max (also under `root`/unified), version
// 1's memory/…/memory.limit_in_bytes, each group's and every group's above it; 0 when none holds.
// POSIX hosts only.
uint64_t control_group_memory_limit(const std::string& listing, const std::string& root);
