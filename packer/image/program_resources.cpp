#include "image/program_resources.h"

#include <cstring>
#include <vector>

#include "host/pack_error.h"
#include "host/utf16.h"

namespace {

constexpr uint32_t rt_icon = 3;
constexpr uint32_t rt_group_icon = 14;
constexpr uint32_t rt_version = 16;
constexpr uint32_t rt_manifest = 24;

uint16_t get16(const std::string& bytes, size_t at) {
  return at + 2 <= bytes.size() ? static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                                        static_cast<uint8_t>(bytes[at + 1]) << 8)
                                : 0;
}

uint32_t get32(const std::string& bytes, size_t at) {
  return uint32_t{get16(bytes, at)} | uint32_t{get16(bytes, at + 2)} << 16;
}

void put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xFFFF));
  put16(out, static_cast<uint16_t>(value >> 16));
}

size_t aligned(size_t at) { return (at + 3) & ~size_t{3}; }

// One node of a VS_VERSIONINFO tree, bounded by its own length and its parent's end.
struct VersionNode {
  size_t start = 0, end = 0;  // the node's bytes
  uint16_t value_length = 0;
  bool text = false;
  std::u16string key;
  size_t value = 0;     // where its value starts
  size_t children = 0;  // where its first child starts
};

std::optional<VersionNode> read_node(const std::string& bytes, size_t at, size_t limit) {
  VersionNode node;
  uint16_t length = get16(bytes, at);
  if (at + 6 > limit || length < 6 || at + length > limit) {
    return std::nullopt;
  }
  node.start = at;
  node.end = at + length;
  node.value_length = get16(bytes, at + 2);
  node.text = get16(bytes, at + 4) == 1;
  size_t p = at + 6;
  for (; p + 2 <= node.end; p += 2) {
    char16_t unit = get16(bytes, p);
    if (unit == u'\0') {
      break;
    }
    node.key.push_back(unit);
  }
  if (p + 2 > node.end) {
    return std::nullopt;
  }
  node.value = aligned(p + 2);
  size_t value_bytes = node.text ? 2 * size_t{node.value_length} : node.value_length;
  node.children = aligned(node.value + value_bytes);
  return node;
}

std::vector<VersionNode> children_of(const std::string& bytes, const VersionNode& parent) {
  std::vector<VersionNode> nodes;
  for (size_t at = parent.children; at < parent.end;) {
    std::optional<VersionNode> child = read_node(bytes, at, parent.end);
    if (!child) {
      break;
    }
    nodes.push_back(*child);
    at = aligned(child->end);
  }
  return nodes;
}

std::string text_value(const std::string& bytes, const VersionNode& node) {
  std::u16string text;
  for (size_t p = node.value; p + 2 <= node.end; p += 2) {
    char16_t unit = get16(bytes, p);
    if (unit == u'\0') {
      break;
    }
    text.push_back(unit);
  }
  return utf16_to_utf8(text);
}

}  // namespace

std::optional<std::string> program_icon(const PeImage& program) {
  std::optional<std::string> group = program.resource(rt_group_icon, std::nullopt);
  if (!group || group->size() < 6 || get16(*group, 2) != 1) {
    return std::nullopt;
  }
  uint16_t count = get16(*group, 4);
  if (count == 0 || group->size() < 6 + 14 * size_t{count}) {
    return std::nullopt;
  }
  // A group entry is an .ico directory entry whose last field, the image's offset in the file, is
  // the id of the RT_ICON resource that holds it.
  std::string header, images;
  put16(header, 0);
  put16(header, 1);
  put16(header, count);
  size_t offset = 6 + 16 * size_t{count};
  for (uint16_t i = 0; i < count; ++i) {
    size_t entry = 6 + 14 * size_t{i};
    std::optional<std::string> image = program.resource(rt_icon, get16(*group, entry + 12));
    // A group that names one image again and again would make an icon far larger than the
    // program: its own images, each once, are what an icon of it can hold.
    if (!image || image->empty() || images.size() + image->size() > program.bytes.size()) {
      return std::nullopt;
    }
    header.append(*group, entry, 8);
    put32(header, static_cast<uint32_t>(image->size()));
    put32(header, static_cast<uint32_t>(offset));
    offset += image->size();
    images += *image;
  }
  return header + images;
}

VersionInfo program_version_info(const PeImage& program) {
  VersionInfo info;
  std::optional<std::string> resource = program.resource(rt_version, std::nullopt);
  if (!resource) {
    return info;
  }
  const std::string& bytes = *resource;
  std::optional<VersionNode> root = read_node(bytes, 0, bytes.size());
  if (!root || root->key != u"VS_VERSION_INFO") {
    return info;
  }
  if (root->value_length >= 52 && get32(bytes, root->value) == 0xFEEF04BD) {
    auto split = [&](size_t at, std::array<uint16_t, 4>& version) {
      uint32_t high = get32(bytes, at), low = get32(bytes, at + 4);
      version = {static_cast<uint16_t>(high >> 16), static_cast<uint16_t>(high & 0xFFFF),
                 static_cast<uint16_t>(low >> 16), static_cast<uint16_t>(low & 0xFFFF)};
    };
    split(root->value + 8, info.file_version);
    split(root->value + 16, info.product_version);
  }
  for (const VersionNode& part : children_of(bytes, *root)) {
    if (part.key != u"StringFileInfo") {
      continue;
    }
    std::vector<VersionNode> tables = children_of(bytes, part);
    if (tables.empty()) {
      break;
    }
    for (const VersionNode& string : children_of(bytes, tables.front())) {
      try {
        info.strings.emplace_back(utf16_to_utf8(string.key), text_value(bytes, string));
      } catch (const PackError&) {
        // A key or value that is no valid UTF-16 is not copied.
      }
    }
    break;
  }
  return info;
}

VersionInfo merged_version_info(const VersionInfo& program, const VersionInfo& given) {
  VersionInfo merged = program;
  for (const auto& [key, value] : given.strings) {
    bool replaced = false;
    for (auto& [own_key, own_value] : merged.strings) {
      if (own_key == key) {
        own_value = value;
        replaced = true;
      }
    }
    if (!replaced) {
      merged.strings.emplace_back(key, value);
    }
    if (key == "FileVersion") {
      merged.file_version = given.file_version;
    } else if (key == "ProductVersion") {
      merged.product_version = given.product_version;
    }
  }
  return merged;
}

std::optional<std::string> program_execution_level(const PeImage& program) {
  std::optional<std::string> manifest = program.resource(rt_manifest, std::nullopt);
  return manifest ? manifest_execution_level(*manifest) : std::nullopt;
}

std::optional<std::string> manifest_execution_level(const std::string& text) {
  const std::string* manifest = &text;
  // The level attribute of the one requestedExecutionLevel element, in either quote, with white
  // space around its '=' as XML allows.
  size_t element = manifest->find("requestedExecutionLevel");
  if (element == std::string::npos) {
    return std::nullopt;
  }
  size_t close = manifest->find('>', element);
  std::string tag = manifest->substr(element, close == std::string::npos ? close : close - element);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (size_t at = tag.find("level"); at != std::string::npos; at = tag.find("level", at + 1)) {
    if (at == 0 || !is_space(tag[at - 1])) {
      continue;  // uiAccess, or another name that ends in "level"
    }
    size_t p = at + 5;
    while (p < tag.size() && is_space(tag[p])) {
      ++p;
    }
    if (p >= tag.size() || tag[p] != '=') {
      continue;
    }
    ++p;
    while (p < tag.size() && is_space(tag[p])) {
      ++p;
    }
    for (const char* level : {"requireAdministrator", "highestAvailable"}) {
      for (char quote : {'"', '\''}) {
        std::string quoted = std::string(1, quote) + level + quote;
        if (tag.compare(p, quoted.size(), quoted) == 0) {
          return std::string(level);
        }
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string manifest_with_execution_level(const std::string& manifest, const std::string& level) {
  const std::string as_invoker = "level=\"asInvoker\"";
  size_t at = manifest.find(as_invoker);
  if (at == std::string::npos) {
    throw PackError("the kit's manifest names no asInvoker execution level to replace");
  }
  std::string changed = manifest;
  changed.replace(at, as_invoker.size(), "level=\"" + level + "\"");
  return changed;
}
