#include "app/dependencies.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <string_view>

#include "host/utf16.h"
#include "image/pe_image.h"

namespace {

// Generated from system_dlls.txt at configure time, sorted and in lower case.
constexpr std::string_view system_dlls[] = {
#include "app/system_dlls.inc"
};

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return text;
}

// The folder part of an entry name, with its trailing backslash; empty at the top.
std::u16string folder_of(const std::u16string& name) {
  size_t cut = name.rfind(u'\\');
  return cut == std::u16string::npos ? std::u16string() : name.substr(0, cut + 1);
}

// A cheap look at the first bytes, so that data files are never read whole.
bool starts_like_pe_image(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {};
  return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

}  // namespace

bool is_windows_system_dll(const std::string& name) {
  std::string lower = lower_ascii(name);
  if (lower.starts_with("api-ms-win-") || lower.starts_with("ext-ms-win-")) {
    return true;
  }
  return std::binary_search(std::begin(system_dlls), std::end(system_dlls), lower);
}

std::vector<MissingDependency> find_missing_dependencies(const std::vector<PayloadEntry>& entries) {
  // Every entry by folder and lower-case file name, as the loader would find it there.
  std::set<std::pair<std::u16string, std::string>> shipped;
  for (const PayloadEntry& entry : entries) {
    std::u16string folder = folder_of(entry.name);
    shipped.emplace(folder, lower_ascii(utf16_to_utf8(entry.name.substr(folder.size()))));
  }
  auto is_shipped = [&](const std::u16string& folder, const std::string& dll) {
    return shipped.count({u"", dll}) > 0 || shipped.count({folder, dll}) > 0;
  };

  std::vector<MissingDependency> missing;
  for (const PayloadEntry& entry : entries) {
    if (!starts_like_pe_image(entry.source)) {
      continue;
    }
    std::optional<PeImage> image = read_pe_image(entry.source);
    if (!image) {
      continue;
    }
    std::vector<std::string> imported = image->imported_dlls;
    imported.insert(imported.end(), image->delay_imported_dlls.begin(),
                    image->delay_imported_dlls.end());
    std::set<std::string> named;
    std::u16string folder = folder_of(entry.name);
    for (const std::string& dll : imported) {
      std::string lower = lower_ascii(dll);
      if (is_windows_system_dll(lower) || is_shipped(folder, lower) ||
          !named.insert(lower).second) {
        continue;
      }
      missing.push_back({entry.name, dll});
    }
  }
  return missing;
}
