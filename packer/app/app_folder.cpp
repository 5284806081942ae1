#include "app/app_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "entry_name_rule.h"
#include "host/host_files.h"
#include "host/interrupts.h"
#include "host/text_paths.h"
#include "image/entry_image.h"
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

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += (list.empty() ? "" : ", ") + name;
  }
  return list;
}

// The entry when none is named: the only DLL at the top of the folder that exports run_code;
// failing that, the only program (.exe) there. Throws PackError, listing the candidates of both
// kinds, when neither rule gives exactly one.
std::string choose_entry(const fs::path& app_dir, const std::vector<std::string>& dlls,
                         const std::vector<std::string>& exes,
                         const std::vector<std::string>& nested_exes) {
  std::vector<std::string> exporting, programs;
  std::string hint;
  for (const std::string& dll : dlls) {
    fs::path path = app_dir / path_from_utf8(dll);
    if (exports_run_code(path)) {
      exporting.push_back(dll);
    } else if (std::optional<PeImage> image = read_pe_image(path)) {
      if (std::optional<std::string> mangled = mangled_run_code(*image); mangled && hint.empty()) {
        hint = " ('" + dll + "' exports the C++ name '" + *mangled +
               "'; declare run_code extern \"C\")";
      }
    }
  }
  if (exporting.size() == 1) {
    return exporting.front();
  }
  if (exporting.size() > 1) {
    throw PackError("several .dll files directly in '" + utf8_of(app_dir) + "' export run_code (" +
                    joined(exporting) + "); name the entry with --entry");
  }
  for (const std::string& exe : exes) {
    if (is_program_entry(app_dir / path_from_utf8(exe))) {
      programs.push_back(exe);
    }
  }
  if (programs.size() == 1) {
    return programs.front();
  }
  // The folder's one DLL, and nothing else to take: checking it says what is wrong with it.
  if (dlls.size() == 1 && exes.empty()) {
    return dlls.front();
  }
  if (dlls.empty() && exes.empty()) {
    // An application laid out as bin/ and lib/ has its program in a folder: say where.
    std::string below;
    for (size_t i = 0; i < nested_exes.size() && i < 4; ++i) {
      below += (below.empty() ? "" : ", ") + nested_exes[i];
    }
    if (nested_exes.size() > 4) {
      below += ", ...";
    }
    throw PackError("no .dll or .exe directly in '" + utf8_of(app_dir) +
                    "'; name the entry with --entry" +
                    (below.empty() ? "" : " (programs in its folders: " + below + ")"));
  }
  if (exes.empty()) {
    throw PackError("none of the .dll files directly in '" + utf8_of(app_dir) +
                    "' exports run_code (" + joined(dlls) + ")" + hint +
                    "; name the entry with --entry");
  }
  std::string found = dlls.empty()
                          ? "no .dll"
                          : ".dll files that do not export run_code (" + joined(dlls) + ")" + hint;
  found += programs.empty() ? exes.empty()
                                  ? " and no program"
                                  : " and no program Windows can start (" + joined(exes) + ")"
                            : " and several programs (" + joined(programs) + ")";
  throw PackError("no entry to take directly in '" + utf8_of(app_dir) + "': it holds " + found +
                  "; name the entry with --entry");
}

}  // namespace

std::vector<PayloadEntry> collect_app_files(const fs::path& app_dir,
                                            const std::optional<std::string>& entry,
                                            const std::vector<fs::path>& never_pack,
                                            const Warning& warn, const Warning& note,
                                            EntryImage* chosen) {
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
  bool several_candidates = false;
  if (entry) {
    entry_name = generic_utf8_of(path_from_utf8(*entry).lexically_normal());
    for (char& c : entry_name) {
      c = c == '\\' ? '/' : c;  // bin\tool.exe names the same file on every host
    }
  } else {
    std::vector<std::string> dlls, exes, nested_exes;
    for (const FoundFile& file : found) {
      std::string name = generic_utf8_of(file.relative);
      std::string lower = ascii_lower(name);
      if (name.find('/') == std::string::npos) {
        if (lower.ends_with(".dll")) {
          dlls.push_back(name);
        } else if (lower.ends_with(".exe")) {
          exes.push_back(name);
        }
      } else if (lower.ends_with(".exe")) {
        nested_exes.push_back(utf8_of(file.relative));
      }
    }
    entry_name = choose_entry(app_dir, dlls, exes, nested_exes);
    several_candidates = dlls.size() + exes.size() > 1;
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
  entry_name = generic_utf8_of(first->relative);
  EntryImage checked = check_entry(first->source, utf8_of(first->relative));
  // The launcher loads a library from the top of its folder; a program finds its own files
  // relative to itself wherever it lies.
  if (checked.kind == EntryType::library && entry_name.find('/') != std::string::npos) {
    throw PackError("the entry '" + utf8_of(first->relative) +
                    "' must lie directly in the application folder: a DLL entry is loaded from "
                    "there (a program may lie in a folder)");
  }
  // A choice among several, or of a program, is named; the one DLL of a folder is the entry as
  // it always was.
  if (!entry && note && (several_candidates || checked.kind == EntryType::program)) {
    note("the entry is '" + entry_name + "', the only " +
         (checked.kind == EntryType::library
              ? ".dll directly in '" + utf8_of(app_dir) + "' that exports run_code"
              : "program (.exe) directly in '" + utf8_of(app_dir) + "'"));
  }
  if (chosen != nullptr) {
    *chosen = std::move(checked);
  }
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
