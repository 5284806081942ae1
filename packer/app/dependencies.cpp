#include "app/dependencies.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "host/host_files.h"
#include "host/pack_error.h"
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
  char magic[2] = {};
  try {
    InputFile in(path, "the file");
    return in.read_some_at(0, magic, 2) == 2 && magic[0] == 'M' && magic[1] == 'Z';
  } catch (const PackError&) {
    return false;
  }
}

}  // namespace

bool is_windows_system_dll(const std::string& name) {
  std::string lower = lower_ascii(name);
  if (lower.starts_with("api-ms-win-") || lower.starts_with("ext-ms-win-")) {
    return true;
  }
  return std::binary_search(std::begin(system_dlls), std::end(system_dlls), lower);
}

std::vector<DependencyProblem> find_dependency_problems(const std::vector<PayloadEntry>& entries) {
  if (entries.empty()) {
    return {};
  }
  // A program looks for its DLLs in its own folder first: for the entry, the application's.
  std::u16string entry_folder = folder_of(entries.front().name);
  // Every entry by folder and lower-case file name, as the loader would find it there.
  std::map<std::pair<std::u16string, std::string>, const PayloadEntry*> shipped;
  for (const PayloadEntry& entry : entries) {
    std::u16string folder = folder_of(entry.name);
    shipped.emplace(std::pair(folder, lower_ascii(utf16_to_utf8(entry.name.substr(folder.size())))),
                    &entry);
  }
  // The entry the loader would take for `dll` imported from `folder`: beside it, else in the
  // entry's folder (the top, for a DLL entry).
  auto find_shipped = [&](const std::u16string& folder,
                          const std::string& dll) -> const PayloadEntry* {
    auto beside = shipped.find({folder, dll});
    if (beside != shipped.end()) {
      return beside->second;
    }
    auto top = shipped.find({entry_folder, dll});
    return top != shipped.end() ? top->second : nullptr;
  };
  // Each shipped DLL is read once, and judged for the machine of each file that imports it: an
  // i386 program loads i386 DLLs, an x86-64 helper beside it x86-64 ones.
  struct ShippedImage {
    std::optional<uint16_t> machine;  // none: not an image, for `why`
    std::string why;
  };
  std::map<const PayloadEntry*, ShippedImage> shipped_images;
  auto not_loadable = [&](const PayloadEntry* dll, uint16_t machine) -> std::string {
    auto known = shipped_images.find(dll);
    if (known == shipped_images.end()) {
      ShippedImage read;
      if (std::optional<PeImage> image = read_pe_image(dll->source, &read.why)) {
        read.machine = image->machine;
      }
      known = shipped_images.emplace(dll, read).first;
    }
    const ShippedImage& image = known->second;
    if (!image.machine) {
      return image.why;
    }
    return *image.machine == machine ? "" : "built for " + machine_name(*image.machine);
  };

  std::vector<DependencyProblem> problems;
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
    uint16_t machine = image->machine;
    std::string process = machine == 0x8664 ? "an x86-64" : "an " + machine_name(machine);
    for (const std::string& dll : imported) {
      std::string lower = lower_ascii(dll);
      if (is_windows_system_dll(lower) || !named.insert(lower).second) {
        continue;
      }
      const PayloadEntry* found = find_shipped(folder, lower);
      if (found == nullptr) {
        problems.push_back({entry.name, dll, "", process});
      } else if (std::string why = not_loadable(found, machine); !why.empty()) {
        problems.push_back({entry.name, dll, why, process});
      }
    }
  }
  return problems;
}
