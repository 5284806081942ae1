#include "app_folder.h"

#include <algorithm>
#include <map>

#include "pe_image.h"
#include "payload_format.h"

namespace fs = std::filesystem;

namespace {

bool is_reserved_device(const std::u16string& component) {
  // The part before the first dot, less trailing spaces, names the device on Windows:
  // "nul.txt" and "COM1 .log" are the devices too.
  std::u16string base = component.substr(0, component.find(u'.'));
  while (!base.empty() && base.back() == u' ') {
    base.pop_back();
  }
  std::string upper;
  for (char16_t c : base) {
    if (c > 0x7F) {
      return false;
    }
    upper.push_back(static_cast<char>(c >= u'a' && c <= u'z' ? c - 32 : c));
  }
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : devices) {
    if (upper == device) {
      return true;
    }
  }
  return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// Letter-case folding as Windows compares names: ASCII and the other letters that have a simple
// lower-case form in the Basic Multilingual Plane.
std::u16string fold_case(const std::u16string& name) {
  std::u16string folded = name;
  for (char16_t& c : folded) {
    wint_t lower = towlower(static_cast<wint_t>(c));
    if (lower <= 0xFFFF) {
      c = static_cast<char16_t>(lower);
    }
  }
  return folded;
}

std::u16string relative_name(const fs::path& relative) {
  std::u16string name;
  for (const fs::path& part : relative) {
    if (!name.empty()) {
      name.push_back(u'\\');
    }
    name += utf8_to_utf16(part.string());
  }
  return name;
}

}  // namespace

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    uint32_t code;
    size_t length;
    if (byte < 0x80) {
      code = byte, length = 1;
    } else if ((byte & 0xE0) == 0xC0) {
      code = byte & 0x1F, length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      code = byte & 0x0F, length = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      code = byte & 0x07, length = 4;
    } else {
      throw PackError("the name '" + text + "' is not UTF-8");
    }
    if (i + length > text.size()) {
      throw PackError("the name '" + text + "' is not UTF-8");
    }
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        throw PackError("the name '" + text + "' is not UTF-8");
      }
      code = (code << 6) | (next & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      throw PackError("the name '" + text + "' is not UTF-8");
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> entry_name_problem(const std::u16string& name) {
  if (name.size() > payload_max_name_units) {
    return "is " + std::to_string(name.size()) + " UTF-16 units long; the limit is " +
           std::to_string(payload_max_name_units);
  }
  size_t start = 0;
  for (;;) {
    size_t end = name.find(u'\\', start);
    std::u16string component = name.substr(start, end == std::u16string::npos ? end : end - start);
    if (component.empty()) {
      return std::string("has an empty path component");
    }
    for (char16_t c : component) {
      if (c < 0x20 || std::u16string_view(u"<>:\"/|?*").find(c) != std::u16string_view::npos) {
        return std::string("contains a character that Windows does not allow in names");
      }
    }
    if (component.back() == u'.' || component.back() == u' ') {
      return std::string("ends a component in a dot or a space, which Windows drops");
    }
    if (is_reserved_device(component)) {
      return std::string("uses a name that Windows reserves for a device");
    }
    if (end == std::u16string::npos) {
      return std::nullopt;
    }
    start = end + 1;
  }
}

void check_entry_dll(const fs::path& path, const std::string& shown_name) {
  std::string why;
  auto image = read_pe_image(path.string(), &why);
  if (!image) {
    throw PackError("the entry '" + shown_name + "' is not an x86-64 DLL: " + why);
  }
  if (!image->is_x86_64() || !image->is_dll()) {
    throw PackError("the entry '" + shown_name + "' is not an x86-64 DLL");
  }
  if (!image->exports_name("run_code")) {
    throw PackError("the entry '" + shown_name + "' does not export run_code");
  }
}

std::vector<PayloadEntry> collect_app_files(const fs::path& app_dir,
                                            const std::optional<std::string>& entry) {
  std::error_code error;
  if (!fs::is_directory(app_dir, error)) {
    throw PackError("the application folder '" + app_dir.string() + "' does not exist");
  }
  std::vector<std::pair<std::string, PayloadEntry>> files;  // sorted by their UTF-8 relative path
  fs::recursive_directory_iterator it(app_dir, error), end;
  if (error) {
    throw PackError("cannot read '" + app_dir.string() + "': " + error.message());
  }
  for (; it != end; it.increment(error)) {
    if (error) {
      throw PackError("cannot read '" + app_dir.string() + "': " + error.message());
    }
    if (!it->is_regular_file(error)) {
      continue;
    }
    fs::path relative = it->path().lexically_relative(app_dir);
    files.push_back({relative.generic_string(), PayloadEntry{relative_name(relative), it->path()}});
  }
  if (files.empty()) {
    throw PackError("the application folder '" + app_dir.string() + "' holds no files");
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string entry_name;
  if (entry) {
    entry_name = fs::path(*entry).lexically_normal().generic_string();
    if (entry_name.find('/') != std::string::npos) {
      throw PackError("the entry '" + *entry + "' must lie directly in the application folder");
    }
  } else {
    std::vector<std::string> dlls;
    for (const auto& [name, file] : files) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (name.find('/') == std::string::npos && lower.size() > 4 &&
          lower.compare(lower.size() - 4, 4, ".dll") == 0) {
        dlls.push_back(name);
      }
    }
    if (dlls.empty()) {
      throw PackError("no .dll directly in '" + app_dir.string() + "'; name the entry with --entry");
    }
    if (dlls.size() > 1) {
      throw PackError("several .dll files in '" + app_dir.string() + "'; name the entry with --entry");
    }
    entry_name = dlls.front();
  }
  auto first = std::find_if(files.begin(), files.end(),
                            [&](const auto& f) { return f.first == entry_name; });
  if (first == files.end()) {
    throw PackError("the entry '" + entry_name + "' is not a file in '" + app_dir.string() + "'");
  }
  check_entry_dll(first->second.source, entry_name);

  std::vector<PayloadEntry> entries;
  entries.push_back(first->second);
  for (auto& [name, file] : files) {
    if (name != entry_name) {
      entries.push_back(file);
    }
  }

  // Names Windows cannot create, and names that would land on one file or directory there.
  std::map<std::u16string, std::string> files_by_folded, directories_by_folded;
  for (const PayloadEntry& e : entries) {
    std::string shown = utf16_to_utf8(e.name);
    if (auto problem = entry_name_problem(e.name)) {
      throw PackError("the file '" + shown + "' " + *problem);
    }
    std::u16string folded = fold_case(e.name);
    auto [at, inserted] = files_by_folded.emplace(folded, shown);
    if (!inserted) {
      throw PackError("the files '" + at->second + "' and '" + shown +
                      "' differ only in letter case");
    }
    for (size_t cut = folded.find(u'\\'); cut != std::u16string::npos;
         cut = folded.find(u'\\', cut + 1)) {
      directories_by_folded.emplace(folded.substr(0, cut), shown);
    }
  }
  for (const auto& [folded, shown] : files_by_folded) {
    if (auto dir = directories_by_folded.find(folded); dir != directories_by_folded.end()) {
      throw PackError("the file '" + shown + "' has the name of a folder of '" + dir->second +
                      "' on Windows");
    }
  }
  return entries;
}
