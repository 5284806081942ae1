// The memory limit of a pack's control groups, read from a made-up /sys/fs/cgroup: a container's
// limit must hold talven-pack's workers, or the kernel ends the pack.
#include "host/host_memory.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support.h"

namespace {

struct GroupCase {
  const char* name;
  const char* listing;                                     // /proc/self/cgroup
  std::vector<std::pair<const char*, const char*>> files;  // below the root, and their text
  uint64_t limit;
};

TEST(ControlGroupMemoryLimit, TakesTheSmallestLimitOfTheGroupsAndTheirParents) {
  const GroupCase cases[] = {
      {"version 2, none", "0::/\n", {{"memory.max", "max\n"}}, 0},
      {"version 2, the group's own",
       "0::/ci/job\n",
       {{"ci/job/memory.max", "471859200\n"}, {"ci/memory.max", "max\n"}},
       471859200},
      {"version 2, a parent's smaller",
       "0::/ci/job\n",
       {{"ci/job/memory.max", "max\n"}, {"ci/memory.max", "314572800\n"}},
       314572800},
      {"version 2 beside version 1 (unified)",
       "4:memory:/\n0::/job\n",
       {{"unified/job/memory.max", "209715200\n"}},
       209715200},
      {"version 1, memory alone",
       "5:cpu:/\n4:memory:/talven-check\n",
       {{"memory/talven-check/memory.limit_in_bytes", "471859200\n"},
        {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       471859200},
      {"version 1, memory with another controller",
       "3:cpuacct,memory:/docker/abc\n",
       {{"memory/docker/abc/memory.limit_in_bytes", "1073741824\n"}},
       1073741824},
      {"version 1, a controller whose name only starts so",
       "3:memoryless:/x\n",
       {{"memory/x/memory.limit_in_bytes", "1048576\n"}},
       0},
      {"no files at all", "0::/gone\n4:memory:/gone\n", {}, 0},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory root;
    for (const auto& [path, text] : c.files) {
      fs::create_directories((root.path() / path).parent_path());
      write_bytes(root.path() / path, text);
    }
    EXPECT_EQ(control_group_memory_limit(c.listing, root.path().string()), c.limit);
  }
}

}  // namespace
