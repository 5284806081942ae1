#include "app_folder.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <map>

#include "payload_format.h"
#include "pe_image.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace {

bool is_reserved_device(const std::u16string& component) {
  // The part before the first dot, less trailing spaces, names the device on Windows:
  // "nul.txt" and "COM1 .log" are the devices too.
  std::u16string base = component.substr(0, component.find(u'.'));
  while (!base.empty() && base.back() == u' ') {
    base.pop_back();
  }
  std::u16string upper;
  for (char16_t c : base) {
    upper.push_back(c >= u'a' && c <= u'z' ? c - 32 : c);
  }
  for (std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
    if (upper == device) {
      return true;
    }
  }
  // COM and LPT take a digit, and Windows counts the superscripts one to three as digits.
  return upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT")) &&
         std::u16string_view(u"0123456789\u00B9\u00B2\u00B3").find(upper[3]) !=
             std::u16string_view::npos;
}

// Letter-case folding as Windows compares names: every code unit that has a simple upper-case
// form in the Basic Multilingual Plane takes it (the file system's upcase table works so).
std::u16string fold_case(const std::u16string& name) {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::u16string folded = name;
  for (char16_t& c : folded) {
    if (unicode == nullptr) {  // without the locale, ASCII letters at least
      c = c >= u'a' && c <= u'z' ? c - 32 : c;
    } else if (wint_t upper = towupper_l(c, unicode); upper <= 0xFFFF) {
      c = static_cast<char16_t>(upper);
    }
  }
  return folded;
}

std::u16string relative_name(const fs::path& relative) {
  std::u16string name;
  for (const fs::path& part : relative) {
    // A backslash is an ordinary character on Linux but would split the name on Windows.
    if (part.string().find('\\') != std::string::npos) {
      throw PackError("the file '" + relative.string() +
                      "' contains a character that Windows does not allow in names");
    }
    if (!name.empty()) {
      name.push_back(u'\\');
    }
    name += utf8_to_utf16(part.string());
  }
  return name;
}

// A file to pack: its path below the application folder, and where to read it.
struct FoundFile {
  fs::path relative;
  fs::path source;
};

// Adds every regular file below `dir` to `found`. Symbolic links are followed, as an archiver
// would: a link to a file packs that file's bytes under the link's name. `open_dirs` holds the
// real paths of the folders being walked, so a link back into one of them is refused rather than
// walked without end. Pipes, sockets and devices are not application files and are passed over.
void walk(const fs::path& dir, const fs::path& relative, std::vector<fs::path>& open_dirs,
          std::vector<FoundFile>& found) {
  std::error_code error;
  fs::directory_iterator it(dir, error), end;
  for (; !error && it != end; it.increment(error)) {
    fs::path inner = relative / it->path().filename();
    fs::file_status status = it->status(error);
    std::error_code unused;
    if ((error || !fs::exists(status)) && it->is_symlink(unused)) {
      throw PackError("the link '" + inner.string() + "' leads nowhere");
    }
    if (error) {
      break;
    }
    if (fs::is_directory(status)) {
      fs::path real = fs::canonical(it->path(), error);
      if (error) {
        break;
      }
      if (std::find(open_dirs.begin(), open_dirs.end(), real) != open_dirs.end()) {
        throw PackError("the link '" + inner.string() + "' leads back into a folder that holds it");
      }
      open_dirs.push_back(real);
      walk(it->path(), inner, open_dirs, found);
      open_dirs.pop_back();
    } else if (fs::is_regular_file(status)) {
      found.push_back({inner, it->path()});
    }
  }
  if (error) {
    throw PackError("cannot read '" + dir.string() + "': " + error.message());
  }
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
    append_utf8(out, code);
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

void check_entry_names(const std::vector<std::u16string>& names) {
  // Names Windows cannot create, and names that would land on one file or folder there.
  std::map<std::u16string, std::string> files_by_folded, folders_by_folded;
  for (const std::u16string& name : names) {
    std::string shown = utf16_to_utf8(name);
    if (auto problem = entry_name_problem(name)) {
      throw PackError("the file '" + shown + "' " + *problem);
    }
    std::u16string folded = fold_case(name);
    auto [at, inserted] = files_by_folded.emplace(folded, shown);
    if (!inserted) {
      throw PackError("the files '" + at->second + "' and '" + shown +
                      "' differ only in letter case");
    }
    for (size_t cut = folded.find(u'\\'); cut != std::u16string::npos;
         cut = folded.find(u'\\', cut + 1)) {
      folders_by_folded.emplace(folded.substr(0, cut), shown);
    }
  }
  for (const auto& [folded, shown] : files_by_folded) {
    if (auto folder = folders_by_folded.find(folded); folder != folders_by_folded.end()) {
      throw PackError("the file '" + shown + "' and the folder of '" + folder->second +
                      "' differ only in letter case");
    }
  }
}

std::vector<PayloadEntry> collect_app_files(const fs::path& app_dir,
                                            const std::optional<std::string>& entry) {
  std::error_code error;
  if (!fs::exists(app_dir, error)) {
    throw PackError("the application folder '" + app_dir.string() + "' does not exist");
  }
  if (!fs::is_directory(app_dir, error)) {
    throw PackError("'" + app_dir.string() + "' is not a folder");
  }
  std::vector<fs::path> open_dirs = {fs::canonical(app_dir)};
  std::vector<FoundFile> found;
  walk(app_dir, fs::path(), open_dirs, found);
  if (found.empty()) {
    throw PackError("the application folder '" + app_dir.string() + "' holds no files");
  }
  // A stable order that compresses better: files of one kind side by side (by extension, ASCII
  // letter case folded), then by relative path, compared folder by folder on the UTF-8 bytes.
  auto kind = [](const FoundFile& file) {
    std::string extension = file.relative.extension().string();
    for (char& c : extension) {
      c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return extension;
  };
  std::sort(found.begin(), found.end(), [&](const FoundFile& a, const FoundFile& b) {
    std::string a_kind = kind(a), b_kind = kind(b);
    return a_kind != b_kind ? a_kind < b_kind : a.relative < b.relative;
  });

  std::string entry_name;
  if (entry) {
    entry_name = fs::path(*entry).lexically_normal().generic_string();
    if (entry_name.find('/') != std::string::npos) {
      throw PackError("the entry '" + *entry + "' must lie directly in the application folder");
    }
  } else {
    std::vector<std::string> dlls;
    for (const FoundFile& file : found) {
      std::string name = file.relative.generic_string();
      std::string lower = name;
      for (char& c : lower) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      }
      if (name.find('/') == std::string::npos && lower.ends_with(".dll")) {
        dlls.push_back(name);
      }
    }
    if (dlls.empty()) {
      throw PackError("no .dll directly in '" + app_dir.string() +
                      "'; name the entry with --entry");
    }
    if (dlls.size() > 1) {
      throw PackError("several .dll files in '" + app_dir.string() +
                      "'; name the entry with --entry");
    }
    entry_name = dlls.front();
  }
  // Windows opens a file by any letter case of its name, so --entry accepts each of them.
  auto first = std::find_if(found.begin(), found.end(), [&](const FoundFile& file) {
    return file.relative.generic_string() == entry_name;
  });
  if (first == found.end()) {
    std::u16string wanted = fold_case(utf8_to_utf16(entry_name));
    first = std::find_if(found.begin(), found.end(), [&](const FoundFile& file) {
      return fold_case(utf8_to_utf16(file.relative.generic_string())) == wanted;
    });
  }
  if (first == found.end()) {
    throw PackError("the entry '" + entry_name + "' is not a file in '" + app_dir.string() + "'");
  }
  check_entry_dll(first->source, entry_name);
  std::rotate(found.begin(), first, first + 1);

  std::vector<PayloadEntry> entries;
  std::vector<std::u16string> names;
  for (const FoundFile& file : found) {
    entries.push_back({relative_name(file.relative), file.source});
    names.push_back(entries.back().name);
  }
  check_entry_names(names);
  return entries;
}
