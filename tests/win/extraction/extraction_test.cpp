// Real payloads unpacked into scratch folders: every file compared byte for byte with what was
// packed, the folders made on the way, and the ways an extraction ends the process.
#include "payload/extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>

#include "ending/cleanup.h"
#include "extraction_support.h"
#include "files.h"
#include "payload/reader.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"
#include "state/process_state.h"
#include "testing/hooks.h"

namespace {

// Every name of the listing is on disk with the bytes of its (last) source, and nothing else is.
void expect_extracted(const std::wstring& out, const std::vector<ListedEntry>& entries) {
  EXPECT_EQ(read_tree(out), expected_tree(entries));
  std::map<std::wstring, std::wstring> final_source;
  for (const ListedEntry& entry : entries) {
    final_source[entry.name] = entry.source;
  }
  for (const auto& [name, source] : final_source) {
    std::string expected = read_file(source);
    std::string written;
    ASSERT_TRUE(read_file(out + L"\\" + name, written)) << narrow(name);
    EXPECT_TRUE(written == expected) << narrow(name) << ": " << written.size() << " bytes written, "
                                     << expected.size() << " packed";
  }
}

// A folder path of exactly `length` units: `base` and folders of at most 200 units.
std::wstring folder_of_length(std::wstring base, size_t length) {
  while (base.size() < length) {
    size_t left = length - base.size();
    base += L"\\" + std::wstring(left > 250 ? 199 : left - 1, L'p');
  }
  return base;
}

// CreateDirectoryW calls that succeeded, relative to `root` ("" for the root itself).
class CreatedDirectories {
 public:
  explicit CreatedDirectories(std::wstring root)
      : root_(std::move(root)),
        hook_([this](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
          BOOL created = real(path, attributes);
          DWORD error = GetLastError();
          std::wstring p = path;
          if (created) {
            created_.push_back(p.size() > root_.size() ? p.substr(root_.size() + 1) : L"");
          }
          SetLastError(error);
          return created;
        }) {}

  int calls() const { return hook_.calls(); }
  // What was created since the last call.
  std::vector<std::wstring> take() { return std::exchange(created_, {}); }

 private:
  std::wstring root_;
  std::vector<std::wstring> created_;
  SeamHook<&SystemCalls::CreateDirectoryW> hook_;
};

class Extraction : public testing::Test {
 protected:
  void SetUp() override { reset_extraction_state(out_); }
  void TearDown() override {
    if (opened_) {
      payload_close();
    }
    reset_extraction_state(L"");
  }
  void open(const std::wstring& block_name) {
    load_block(block_, block_name);
    payload_open();
    opened_ = true;
  }

  ScratchDirectory scratch_;
  std::wstring out_ = scratch_.path() + L"\\out";
  LoadedBlock block_;
  bool opened_ = false;
};

TEST_F(Extraction, WritesEveryFileAndMakesEachFolderOnceOutermostFirst) {
  std::vector<ListedEntry> entries = read_listing(L"tree");
  // The folders each entry must create; an entry that creates none must not ask the system at all,
  // its folder being known by then.
  const std::map<std::wstring, std::vector<std::wstring>> creates = {
      {L"first.bin", {L""}},
      {L"a\\b\\c\\deep.bin", {L"a", L"a\\b", L"a\\b\\c"}},
      {L"sizes\\32767.bin", {L"sizes"}},
  };
  open(L"tree");
  CreatedDirectories created(out_);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::wstring& name = entries[i].name;
    ASSERT_EQ(read_entry_name(), i == 0 ? EntryKind::first : EntryKind::later) << narrow(name);
    EXPECT_EQ(std::wstring(target_path), out_ + L"\\" + name);
    int calls_before = created.calls();
    extract_entry();
    auto expected = creates.find(name);
    if (expected != creates.end()) {
      EXPECT_EQ(created.take(), expected->second) << narrow(name);
    } else {
      EXPECT_EQ(created.calls(), calls_before) << narrow(name) << " asked for a known folder";
    }
  }
  EXPECT_EQ(read_entry_name(), EntryKind::end_marker);
  EXPECT_EQ(std::wstring(first_entry_path), out_ + L"\\first.bin");
  expect_extracted(out_, entries);

  // The same name twice: the later, shorter contents replace the earlier ones entirely.
  auto earlier = std::find_if(entries.begin(), entries.end(),
                              [](const ListedEntry& e) { return e.name == L"twice.txt"; });
  ASSERT_NE(earlier->source, entries.back().source);
  EXPECT_EQ(read_file(out_ + L"\\twice.txt"), read_file(entries.back().source));
  EXPECT_GT(read_file(earlier->source).size(), read_file(entries.back().source).size());
  std::string empty;
  ASSERT_TRUE(read_file(out_ + L"\\a\\empty.txt", empty));
  EXPECT_EQ(empty.size(), 0u);
}

TEST_F(Extraction, NamesBeyondAsciiAreWrittenUnitForUnit) {
  std::vector<ListedEntry> entries = read_listing(L"unicode");
  Tree expected = expected_tree(entries);
  // The fixture holds a character outside the BMP as a folder name: two units, a surrogate pair.
  ASSERT_EQ(expected[L""].count(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}), 1u);
  open(L"unicode");
  extract_every_entry();
  expect_extracted(out_, entries);
}

TEST_F(Extraction, ChildRoleReadsOnlyTheFirstName) {
  std::vector<ListedEntry> entries = read_listing(L"tree");
  open(L"tree");
  SeamHook<&SystemCalls::CreateDirectoryW> directories;
  SeamHook<&SystemCalls::CreateFileW> files;
  ASSERT_EQ(read_entry_name(), EntryKind::first);
  EXPECT_EQ(std::wstring(first_entry_path), out_ + L"\\first.bin");
  EXPECT_EQ(directories.calls(), 0);
  EXPECT_EQ(files.calls(), 0);
  EXPECT_EQ(directory_cache_size(), 0);
  EXPECT_FALSE(path_exists(out_));
  // The entry's size is still the next thing in the stream.
  uint64_t size = 0;
  payload_read(&size, sizeof size);
  EXPECT_EQ(size, read_file(entries[0].source).size());
}

// The parent role's extraction in a process of its own:
//   extract BLOCK OUT [FAILING_WRITE CODE]
// where the FAILING_WRITE-th WriteFile call (from 1) fails with CODE.
TALVEN_SCENARIO(extract) {
  LoadedBlock block;
  load_block(block, arguments.at(0));
  reset_extraction_state(arguments.at(1));
  int failing_write = arguments.size() > 2 ? std::stoi(arguments[2]) : 0;
  DWORD code = arguments.size() > 3 ? std::stoul(arguments[3]) : 0;
  using Write = SeamHook<&SystemCalls::WriteFile>;
  Write hook(Write::fail_call(failing_write, code, FALSE));
  payload_open();
  extract_every_entry();
  payload_close();
  return 0;
}

ProcessResult extract_in_child(const std::wstring& block, const std::wstring& out,
                               std::vector<std::wstring> more = {}) {
  std::vector<std::wstring> arguments = {block, out};
  arguments.insert(arguments.end(), more.begin(), more.end());
  ScratchDirectory cwd;
  ProcessOptions options;
  options.current_directory = cwd.path();
  options.environment = {{L"TMP", cwd.temp()}, {L"TEMP", cwd.temp()}};
  return run_scenario("extract", arguments, options);
}

TEST(ExtractionFailure, FolderThatIsAFileFailsTheOpenWithTheWholeTargetPath) {
  ScratchDirectory scratch;
  std::wstring out = scratch.path() + L"\\out";
  create_directories(out);
  write_file(out + L"\\a", "a file where the folder a should be");
  ProcessResult result = extract_in_child(L"tree", out);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.err,
            "Error, failed to open '" + narrow(out) + "\\a\\b\\c\\deep.bin' for writing.\r\n");
  EXPECT_EQ(result.out, "");
  // What came before stays; the file in the way is untouched.
  EXPECT_TRUE(path_exists(out + L"\\first.bin"));
  EXPECT_EQ(read_file(out + L"\\a"), "a file where the folder a should be");
}

// The system's own text for a code, as the failure message quotes it.
std::string system_text(DWORD code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 1033, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result(text != nullptr ? text : "", length);
  LocalFree(text);
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n')) {
    result.pop_back();
  }
  return result;
}

TEST(ExtractionFailure, FailedWriteReportsTheSystemErrorAndKeepsWhatWasWritten) {
  const std::string packed = read_file(read_listing(L"two_chunks").at(0).source);
  ASSERT_EQ(packed.size(), 40000u);
  for (DWORD code : {DWORD{ERROR_DISK_FULL}, DWORD{ERROR_LOCK_VIOLATION}}) {
    SCOPED_TRACE(code);
    std::string text = system_text(code);
    ASSERT_FALSE(text.empty());
    ScratchDirectory scratch;
    std::wstring out = scratch.path() + L"\\out";
    ProcessResult result = extract_in_child(L"two_chunks", out, {L"2", std::to_wstring(code)});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, "Error, couldn't unpack file to target path. ([Error " +
                              std::to_string(code) + "] " + text + ")\r\n");
    EXPECT_EQ(result.out, "");
    // The first 32 KiB chunk went out before the second write failed.
    EXPECT_TRUE(read_file(out + L"\\big.bin") == packed.substr(0, 32768));
  }
}

// Wine hands a drive path to the host with its prefix's dosdevices folder in front, and the host
// takes no path of 4096 bytes or more; wine's "\\?\unix\" form names the host path directly, so
// that a target path of 4095 units can be written.
std::wstring host_form(const std::wstring& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name");
  if (found == nullptr) {
    return path;
  }
  char* name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(found))(path.c_str());
  if (name == nullptr) {
    return path;
  }
  std::wstring result = L"\\\\?\\unix" + widen(name);
  HeapFree(GetProcessHeap(), 0, name);
  std::replace(result.begin(), result.end(), L'/', L'\\');
  return result;
}

TEST(ExtractionLimits, LongNamesAndLongTargetPaths) {
  struct Case {
    const wchar_t* block;
    size_t target_length;  // extraction directory, "\" and the name; 0: a short directory
    uint32_t exit_code;
  };
  // name_1023's second entry has 1023 units, name_1024's one more.
  const Case cases[] = {
      {L"name_1023", 0, 0},
      {L"name_1023", 4095, 0},
      {L"name_1023", 4096, 3},
      {L"name_1024", 0, 3},
  };
  const std::vector<ListedEntry> entries = read_listing(L"name_1023");
  ASSERT_EQ(entries.at(1).name.size(), 1023u);
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.block) + " target length " + std::to_string(c.target_length));
    ScratchDirectory scratch;
    std::wstring out = host_form(scratch.path()) + L"\\out";
    if (c.target_length != 0) {
      out = folder_of_length(out, c.target_length - 1 - 1023);
    }
    ProcessResult result = extract_in_child(c.block, out);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(out + L"\\first.txt"), read_file(entries[0].source));
    if (c.exit_code == 0) {
      EXPECT_TRUE(read_file(out + L"\\" + entries[1].name) == read_file(entries[1].source));
    } else {
      // Nothing of the long entry: not even its first folder.
      EXPECT_EQ(list_directory(out), std::vector<std::wstring>{L"first.txt"});
    }
    // Deeper than the scratch folder's own removal reaches under wine.
    EXPECT_TRUE(remove_directory_tree(out.c_str()));
  }
}

TEST(EntryNames, OnlyPlainRelativePathsOfOrdinaryComponentsAreAccepted) {
  const wchar_t* const accepted[] = {
      L"a",
      L"probe.dll",
      L"a\\b\\c.txt",
      L".hidden",
      L"x..y",
      L"COM10",
      L"COMx",
      L"LPT",
      L"nul2",
      L"con-x",
      L"CONSOLE",
      L"a.b.c",
      L"d\u00f6nn\u00e9es\\\u00fcn\u00efcode.txt",
      L"\U0001F600.txt",
      L"with space.txt",
      L"a;b=c,d+e[f]{g}~h!i@j#k$l%m^n&o'p",
  };
  const wchar_t* const refused[] = {
      L"..",
      L".",
      L"..\\x",
      L"a\\..\\x",
      L"a\\.\\x",
      L"a/../../x",
      L"a/b",
      L"\\x",
      L"x\\",
      L"a\\\\b",
      L"\\\\?\\C:\\x",
      L"\\\\server\\share\\x",
      L"C:x",
      L"C:\\x",
      L"a:b",
      L"x.",
      L"x ",
      L"a\\x.\\b",
      L"a \\b",
      L"NUL",
      L"nul",
      L"CON",
      L"PRN",
      L"AUX",
      L"CONIN$",
      L"conout$",
      L"COM1",
      L"com9",
      L"LPT1",
      L"COM\u00B9",
      L"LPT\u00B3",
      L"nul.txt",
      L"COM1 .log",
      L"a\\CON\\b",
      L"a<b",
      L"a>b",
      L"a\"b",
      L"a|b",
      L"a?b",
      L"a*b",
      L"a\tb",
      L"a\x01"
      L"b",
      L"a\x1F"
      L"b",
  };
  for (const wchar_t* name : accepted) {
    EXPECT_TRUE(is_plain_relative_name(name)) << narrow(name);
  }
  for (const wchar_t* name : refused) {
    EXPECT_FALSE(is_plain_relative_name(name)) << narrow(name);
  }
}

TEST(ExtractionFailure, NameOutsideTheDirectoryEndsBeforeAnythingIsMadeForIt) {
  ScratchDirectory scratch;
  std::wstring out = scratch.path() + L"\\out";
  ProcessResult result = extract_in_child(L"escaping", out);
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out,
            "Error, attached data holds a file name that is not a plain relative path.\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(list_directory(out), std::vector<std::wstring>{L"first.txt"});
  EXPECT_FALSE(path_exists(scratch.path() + L"\\escaped.txt"));
}

// The calls that create something below the extraction directory, as they were made.
struct CreatingCall {
  bool directory;
  std::wstring path;  // as passed
  DWORD share = 0;    // CreateFileW's share mode
};

TEST(ExtractionLimits, PathsFromMaxPathOnAreCreatedThroughTheirLongForm) {
  struct Case {
    size_t directory_length;  // of the extraction directory
    const wchar_t* relative;  // a folder or file of the tree fixture
    bool long_form;
  };
  // CreateDirectoryW takes a plain path of up to 247 units, CreateFileW one of up to 259.
  const Case cases[] = {
      {245, L"", false},          {245, L"a", false},
      {245, L"a\\b", true},       {246, L"a", true},
      {248, L"", true},           {249, L"first.bin", false},
      {249, L"twice.txt", false}, {249, L"a\\empty.txt", true},
      {250, L"first.bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.directory_length) + " " + narrow(c.relative));
    ScratchDirectory scratch;
    std::wstring out = folder_of_length(scratch.path() + L"\\o", c.directory_length);
    std::wstring plain = c.relative[0] == L'\0' ? out : out + L"\\" + c.relative;
    ASSERT_EQ(plain.size(),
              c.directory_length + (c.relative[0] == L'\0' ? 0 : 1 + wcslen(c.relative)));

    std::vector<CreatingCall> calls;
    {
      SeamHook<&SystemCalls::CreateDirectoryW> directories(
          [&](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
            calls.push_back({true, path});
            return real(path, attributes);
          });
      SeamHook<&SystemCalls::CreateFileW> files([&](auto real, LPCWSTR path, DWORD access,
                                                    DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                                    DWORD disposition, DWORD flags, HANDLE model) {
        calls.push_back({false, path, share});
        return real(path, access, share, attributes, disposition, flags, model);
      });
      LoadedBlock block;
      load_block(block, L"tree");
      reset_extraction_state(out);
      payload_open();
      extract_every_entry();
      payload_close();
      reset_extraction_state(L"");
    }
    std::wstring expected = c.long_form ? L"\\\\?\\" + plain : plain;
    bool made = false;
    for (const CreatingCall& call : calls) {
      made = made || call.path == expected;
      // The other form of the same path is never used.
      EXPECT_NE(call.path, c.long_form ? plain : L"\\\\?\\" + plain);
      if (!call.directory) {
        EXPECT_EQ(call.share, 0u) << narrow(call.path) << ": written while others may write";
      }
    }
    EXPECT_TRUE(made) << "no call with " << narrow(expected);
    expect_extracted(out, read_listing(L"tree"));
  }
}

}  // namespace
