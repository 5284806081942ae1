// The resource section of a launcher: the icon, the manifest and the version information, laid out
// as the Windows resource loader reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Resource {
  uint32_t type;  // a numeric resource type: RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST
  uint32_t id;
  uint16_t language;
  std::string data;
};

inline constexpr uint32_t rt_icon = 3, rt_group_icon = 14, rt_version = 16, rt_manifest = 24;

// The resources of a launcher: each image of the icon (`ico`, a checked .ico file) and their group
// (id 1), the version information unless `version` is empty, and the manifest (id 1).
std::vector<Resource> launcher_resources(const std::string& ico, const std::string& version,
                                         const std::string& manifest);

// The bytes of a resource section that starts at `rva` in the image: the directory tree (types,
// ids and languages in ascending order, as the loader searches them), the data entries, then each
// resource's data on an 8-byte boundary. The same resources give the same bytes.
std::string resource_section(std::vector<Resource> resources, uint32_t rva);
