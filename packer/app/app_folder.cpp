#include "app/app_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "entry_name_rule.h"
#include "host/host_files.h"
#include "host/interrupts.h"
#include "host/text_paths.h"
#include "image/entry_dll.h"
#include "image/pe_image.h"
#include "payload/entry_names.h"
#include "payload_format.h"

namespace fs = std::filesystem;

namespace {

std::u16string relative_name(const fs::path& relative) {
  std::u16string name;
  for (const fs::path& part : relative) {
    // A backslash is an ordinary character on Linux but would split the name on Windows.
    if (utf8_of(part).find('\\') != std::string::npos) {
      throw PackError("the file '" + utf8_of(relative) +
                      "' contains a character that Windows does not allow in names");
    }
    if (!name.empty()) {
      name.push_back(u'\\');
    }
    name += utf8_to_utf16(utf8_of(part));
  }
  return name;
}

// A file to pack: its path below the application folder, and where to read it.
struct FoundFile {
  fs::path relative;
  fs::path source;
};

// What a folder scan carries along.
struct Scan {
  fs::path root;                      // the application folder, links resolved
  std::vector<fs::path> open_dirs;    // the real paths of the folders being walked
  std::vector<FileIdentity> outputs;  // files this pack writes, never packed
  std::vector<FoundFile> found;
  std::map<fs::path, std::string> notes;  // warnings by the path they are about
};

bool is_inside(const fs::path& real, const fs::path& root) {
  auto [end_of_root, unused] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return end_of_root == root.end();
}

const char* kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a named pipe";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    default:
      return "not a regular file";
  }
}

// Adds every regular file below `dir` to the scan. Symbolic links are followed, as an archiver
// would: a link to a file packs that file's bytes under the link's name; a link that leads out of
// the application folder is noted, once, where it lies inside it (`outside` is set below it). A
// link back into a folder being walked is refused rather than walked without end. Pipes, sockets
// and devices are not application files: they are noted and passed over. Every file is opened
// once here, so that one that cannot be read stops the pack now rather than minutes into it.
void walk(Scan& scan, const fs::path& dir, const fs::path& relative, bool outside) {
  std::error_code error;
  fs::directory_iterator it(dir, error), end;
  for (; !error && it != end; it.increment(error)) {
    check_interrupted();
    fs::path inner = relative / it->path().filename();
    fs::file_status status = it->status(error);
    std::error_code unused;
    bool link = it->is_symlink(unused);
    if ((error || !fs::exists(status)) && link) {
      throw PackError("the link '" + utf8_of(inner) + "' leads nowhere");
    }
    if (error) {
      break;
    }
    fs::path real;
    if (link || fs::is_directory(status)) {
      real = fs::canonical(it->path(), error);
      if (error) {
        break;
      }
    }
    bool leads_out = link && !outside && !is_inside(real, scan.root);
    if (fs::is_directory(status)) {
      if (std::find(scan.open_dirs.begin(), scan.open_dirs.end(), real) != scan.open_dirs.end()) {
        throw PackError("the link '" + utf8_of(inner) + "' leads back into a folder that holds it");
      }
      if (leads_out) {
        scan.notes[inner] = "the link '" + utf8_of(inner) +
                            "' leads out of the application folder, to '" + utf8_of(real) +
                            "'; the files there are packed";
      }
      scan.open_dirs.push_back(real);
      walk(scan, it->path(), inner, outside || leads_out);
      scan.open_dirs.pop_back();
    } else if (fs::is_regular_file(status)) {
      FileIdentity identity = readable_file_identity(it->path(), utf8_of(inner));
      if (std::find(scan.outputs.begin(), scan.outputs.end(), identity) != scan.outputs.end()) {
        continue;  // what an earlier pack wrote here, about to be replaced
      }
      if (leads_out) {
        scan.notes[inner] = "the link '" + utf8_of(inner) +
                            "' leads out of the application folder, to '" + utf8_of(real) +
                            "'; that file is packed";
      }
      scan.found.push_back({inner, it->path()});
    } else {
      scan.notes[inner] =
          "skipped '" + utf8_of(inner) + "': " + kind_of(status.type()) + " is not a file to pack";
    }
  }
  if (error) {
    throw PackError("cannot read '" + utf8_of(dir) + "': " + error.message());
  }
}

}  // namespace

std::vector<PayloadEntry> collect_app_files(const fs::path& app_dir,
                                            const std::optional<std::string>& entry,
                                            const std::vector<fs::path>& never_pack,
                                            const Warning& warn) {
  std::error_code error;
  if (!fs::exists(app_dir, error)) {
    throw PackError("the application folder '" + utf8_of(app_dir) + "' does not exist");
  }
  if (!fs::is_directory(app_dir, error)) {
    throw PackError("'" + utf8_of(app_dir) + "' is not a folder");
  }
  Scan scan;
  scan.root = fs::canonical(app_dir);
  scan.open_dirs = {scan.root};
  for (const fs::path& output : never_pack) {
    if (auto identity = file_identity(output)) {
      scan.outputs.push_back(*identity);
    }
  }
  walk(scan, app_dir, fs::path(), false);
  if (warn) {
    for (const auto& [path, note] : scan.notes) {
      warn(note);
    }
  }
  std::vector<FoundFile>& found = scan.found;
  if (found.empty()) {
    throw PackError("the application folder '" + utf8_of(app_dir) + "' holds no files");
  }
  // A stable order that compresses better: files of one kind side by side (by extension, ASCII
  // letter case folded), then by relative path, compared folder by folder on the UTF-8 bytes.
  auto kind = [](const FoundFile& file) {
    std::string extension = utf8_of(file.relative.extension());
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
    entry_name = path_from_utf8(*entry).lexically_normal().generic_string();
    if (entry_name.find('/') != std::string::npos) {
      throw PackError("the entry '" + *entry + "' must lie directly in the application folder");
    }
  } else {
    std::vector<std::string> dlls;
    for (const FoundFile& file : found) {
      std::string name = generic_utf8_of(file.relative);
      std::string lower = name;
      for (char& c : lower) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      }
      if (name.find('/') == std::string::npos && lower.ends_with(".dll")) {
        dlls.push_back(name);
      }
    }
    if (dlls.empty()) {
      throw PackError("no .dll directly in '" + utf8_of(app_dir) +
                      "'; name the entry with --entry");
    }
    if (dlls.size() > 1) {
      throw PackError("several .dll files in '" + utf8_of(app_dir) +
                      "'; name the entry with --entry");
    }
    entry_name = dlls.front();
  }
  // Windows opens a file by any letter case of its name, so --entry accepts each of them.
  auto first = std::find_if(found.begin(), found.end(), [&](const FoundFile& file) {
    return generic_utf8_of(file.relative) == entry_name;
  });
  if (first == found.end()) {
    std::u16string wanted = fold_case(utf8_to_utf16(entry_name));
    first = std::find_if(found.begin(), found.end(), [&](const FoundFile& file) {
      return fold_case(utf8_to_utf16(generic_utf8_of(file.relative))) == wanted;
    });
  }
  if (first == found.end()) {
    throw PackError("the entry '" + entry_name + "' is not a file in '" + utf8_of(app_dir) + "'");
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
