#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/host_memory.h"

namespace {

// The first line of a small system file, or "" when it cannot be read.
std::string first_line(const std::string& path) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return "";
  }
  char buffer[4096];
  ssize_t length = read(file, buffer, sizeof buffer - 1);
  close(file);
  if (length <= 0) {
    return "";
  }
  std::string text(buffer, static_cast<size_t>(length));
  return text.substr(0, text.find('\n'));
}

// The limit a control group's file states: a number of bytes, or 0 for none ("max", v1's huge
// figure for none is larger than any machine and does no harm).
uint64_t stated_limit(const std::string& path) {
  std::string text = first_line(path);
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return 0;
  }
  return std::strtoull(text.c_str(), nullptr, 10);
}

// The smallest limit of the group at `group` below `root` and of every group above it: a group's
// limit holds all that it contains.
uint64_t smallest_limit(const std::string& root, std::string group, const char* file) {
  uint64_t smallest = 0;
  for (;;) {
    uint64_t limit = stated_limit(root + group + (group == "/" ? "" : "/") + file);
    if (limit != 0 && (smallest == 0 || limit < smallest)) {
      smallest = limit;
    }
    if (group == "/" || group.empty()) {
      return smallest;
    }
    size_t slash = group.rfind('/');
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
}

}  // namespace

uint64_t control_group_memory_limit(const std::string& listing, const std::string& root) {
  uint64_t smallest = 0;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    std::string line = listing.substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? listing.size() : end + 1;
    // "ID:CONTROLLERS:PATH"; version 2's line has no controllers.
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    std::string controllers(1, ',');
    controllers.append(line, first + 1, second - first - 1).push_back(',');
    std::string group = line.substr(second + 1);
    uint64_t limit = 0;
    if (controllers == ",,") {
      limit = smallest_limit(root, group, "memory.max");
      if (limit == 0) {
        limit = smallest_limit(root + "/unified", group, "memory.max");
      }
    } else if (controllers.find(",memory,") != std::string::npos) {
      limit = smallest_limit(root + "/memory", group, "memory.limit_in_bytes");
    }
    if (limit != 0 && (smallest == 0 || limit < smallest)) {
      smallest = limit;
    }
  }
  return smallest;
}

uint64_t usable_memory_bytes() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return 0;
  }
  uint64_t physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  std::string listing;
  int file = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
  if (file >= 0) {
    char buffer[4096];
    for (ssize_t length; (length = read(file, buffer, sizeof buffer)) > 0;) {
      listing.append(buffer, static_cast<size_t>(length));
    }
    close(file);
  }
  uint64_t limit = control_group_memory_limit(listing, "/sys/fs/cgroup");
  return limit != 0 && limit < physical ? limit : physical;
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 0;
  }
  return static_cast<unsigned>(CPU_COUNT(&set));
}
