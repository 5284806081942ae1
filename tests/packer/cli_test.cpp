// Replays cli_cases.txt: each line makes a small fixture folder, runs talven-pack and checks its
// exit status, its stderr and what it left in the output folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "support.h"

namespace {

// The result has at least one part, and empty parts are kept: "a | b" gives a and b, with start
// moving from 0 to 4. The separator must not be empty, or start would stand still.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos;
       start = at + separator.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Strips spaces only; a text of nothing but spaces becomes empty, because find_first_not_of then
// returns npos.
std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? ""
                                    : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// \xHH becomes that byte; any other backslash pair is kept as it is.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && isxdigit(text[i + 2]) &&
        isxdigit(text[i + 3])) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      // Taking both characters at once keeps regex escapes such as \. whole, and leaves \\x41 as
      // it is instead of letting its second backslash start a \x41.
      out.append(text, i, 2);
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string regex_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// A relative name of exactly `units` characters, in folders of 200 characters where needed.
fs::path long_name(size_t units) {
  fs::path name;
  // Each folder costs 201 characters, 200 and a slash. For 1023, five folders take 1005 and leave
  // 18 for the file name; 202 leaves 1, so a length above 0 never gives an empty file name.
  for (; units > 201; units -= 201) {
    name /= std::string(200, 'a');
  }
  return name / std::string(units, 'b');
}

void make_fixture_item(const fs::path& dir, const std::string& item) {
  if (item.starts_with("long:")) {
    write_bytes(dir / "app" / long_name(std::stoul(item.substr(5))), "long");
    return;
  }
  size_t eq = item.find('=');
  fs::path path = dir / unescape(item.substr(0, eq));
  std::string kind = eq == std::string::npos ? "" : item.substr(eq + 1);
  if (item.ends_with("/")) {
    fs::create_directories(path);
  } else if (kind.starts_with("link:")) {
    fs::create_directories(path.parent_path());
    fs::create_symlink(kind.substr(5), path);
  } else if (kind == "run_code" || kind == "wrong_case" || kind == "no_exports" ||
             kind == "mangled") {
    write_bytes(path, read_bytes(test_dll(kind)));
  } else if (kind.starts_with("imports:")) {
    write_bytes(path, dll_importing(kind.substr(8)));
  } else if (kind.starts_with("delay-imports:")) {
    write_bytes(path, dll_importing(kind.substr(14), /* delay loaded */ true));
  } else if (kind == "i386") {
    write_bytes(path, patched_dll("run_code", 4, 0x14C));
  } else if (kind == "pe32") {
    write_bytes(path, patched_dll("run_code", 24, 0x10B));
  } else if (kind == "exe" || kind.starts_with("exe:") || kind.starts_with("exe-imports:")) {
    // A console program: the test DLL without its DLL flag, for another machine when named.
    std::string bytes = kind.starts_with("exe-imports:") ? dll_importing(kind.substr(12))
                                                         : read_bytes(test_dll("run_code"));
    uint32_t pe = 0;
    memcpy(&pe, bytes.data() + 0x3C, 4);
    bytes[pe + 23] = static_cast<char>(bytes[pe + 23] & ~0x20);  // IMAGE_FILE_DLL is 0x2000
    bytes[pe + 24 + 68] = 3;                                     // IMAGE_SUBSYSTEM_WINDOWS_CUI
    bytes[pe + 24 + 69] = 0;
    if (kind.starts_with("exe:")) {
      uint16_t machine = static_cast<uint16_t>(std::stoul(kind.substr(4), nullptr, 16));
      memcpy(bytes.data() + pe + 4, &machine, 2);
    }
    write_bytes(path, bytes);
  } else if (kind == "ico") {
    write_bytes(path, make_icon({16, 32}, 0x42));
  } else if (kind == "badico") {
    std::string ico = make_icon({16}, 0x42);
    write_bytes(path, ico.substr(0, 6 + 16));  // the directory, without the image it points to
  } else if (kind.starts_with("text:")) {
    write_bytes(path, unescape(kind.substr(5)));
  } else if (kind.starts_with("png:") || kind.starts_with("bmp:")) {
    size_t by = kind.find('x');
    write_bytes(path, make_image(kind.substr(0, 3), std::stoi(kind.substr(4, by - 4)),
                                 std::stoi(kind.substr(by + 1))));
  } else if (kind == "empty") {
    write_bytes(path, "");
  } else if (kind == "fifo") {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << strerror(errno);
  } else if (kind == "unreadable") {
    fs::create_directories(path.parent_path());
    if (geteuid() == 0) {
      // Root reads any file whatever its mode, but not this one: its mode is enforced for all.
      fs::create_symlink("/proc/sys/vm/drop_caches", path);
    } else {
      write_bytes(path, "secret");
      fs::permissions(path, fs::perms::none);
    }
  } else if (kind.starts_with("sparse:")) {
    write_bytes(path, "");
    fs::resize_file(path, std::stoull(kind.substr(7)));
  } else if (kind.empty()) {
    write_bytes(path, "the contents of " + item + "\n");
  } else {
    FAIL() << "unknown fixture kind '" << kind << "'";
  }
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void run_case(const std::string& line) {
  std::vector<std::string> fields = split(line, " | ");
  // Fields are split at a bar with spaces around it, so an alternation in the stderr pattern has
  // to be written without those spaces.
  ASSERT_EQ(fields.size(), 5u) << "a case has five fields";
  for (std::string& field : fields) {
    field = trim(field);
  }
  ScratchDirectory scratch;
  const fs::path dir = fs::canonical(scratch.path());
  // Made in advance, because folder_names would throw on a missing folder when the run writes
  // nothing.
  fs::create_directory(dir / "out");
  if (fields[0] != "-") {
    std::istringstream items(fields[0]);
    for (std::string item; items >> item;) {
      ASSERT_NO_FATAL_FAILURE(make_fixture_item(dir, item));
    }
  }
  auto expand = [&](std::string text) {
    text = replace_all(text, "{app}", (dir / "app").string());
    text = replace_all(text, "{out}", (dir / "out" / "app.exe").string());
    return replace_all(replace_all(text, "{dlls}", PACKER_DLLS_DIR), "{dir}", dir.string());
  };
  std::vector<std::string> args;
  std::istringstream words(fields[1]);
  for (std::string word; words >> word;) {
    // The line is cut into words before expansion, so a folder path with a space stays one
    // argument, and \x20 puts a space inside one.
    args.push_back(unescape(expand(word)));
  }

  PackRun run = run_pack(args);

  EXPECT_EQ(run.exit_code, std::stoi(fields[2])) << "stderr: " << run.err;
  if (fields[3] == "-") {
    EXPECT_EQ(run.err, "");
  } else {
    std::string pattern = unescape(fields[3]);
    // The folder is escaped so that a dot in its path matches only a dot; the rest of the field
    // stays a regular expression.
    pattern = replace_all(pattern, "{dir}", regex_escape(dir.string()));
    pattern = replace_all(pattern, "{dlls}", regex_escape(PACKER_DLLS_DIR));
    ASSERT_TRUE(run.err.ends_with("\n")) << "stderr: " << run.err;
    std::string message = run.err.substr(0, run.err.size() - 1);
    // Only a pattern that spells out a line end (\n) may match more than one line.
    if (pattern.find("\\n") == std::string::npos) {
      EXPECT_EQ(message.find('\n'), std::string::npos) << "more than one line: " << run.err;
    }
    // regex_match has to cover the whole message, so a pattern that fits only a part of it fails.
    EXPECT_TRUE(std::regex_match(message, std::regex(pattern)))
        << "stderr: " << message << "\npattern: " << pattern;
  }
  std::vector<std::string> expected;
  if (fields[4] != "-") {
    std::istringstream names(fields[4]);
    for (std::string name; names >> name;) {
      expected.push_back(name);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(dir / "out"), expected);
  // Covers the whole fixture, so a partial file left beside the application fails the case as
  // well.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos)
        << "left behind: " << entry.path();
  }
}

TEST(CommandLine, ReplaysEveryCase) {
  std::ifstream cases(CLI_CASES_FILE);
  ASSERT_TRUE(cases) << "cannot read " << CLI_CASES_FILE;
  int number = 0, replayed = 0;
  for (std::string line; std::getline(cases, line);) {
    ++number;
    // A # counts only in the first column. Blank lines and comments still raise the number, so the
    // trace shows the true line.
    if (trim(line).empty() || line.starts_with("#")) {
      continue;
    }
    SCOPED_TRACE("cli_cases.txt:" + std::to_string(number) + ": " + line);
    // A fatal failure ends only that case; the loop goes on with the next line.
    run_case(line);
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
