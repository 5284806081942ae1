// Real payloads unpacked into scratch folders: every file compared byte for byte with what was
// packed, the folders made on the way, and the ways an extraction ends the process.
#include "payload/extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "diagnostics/diagnostics.h"
#include "ending/cleanup.h"
#include "extraction_support.h"
#include "files.h"
#include "payload/reader.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"
#include "state/process_state.h"
#include "stored_block.h"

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
          // A folder known to exist must never be asked for again.
          asked_again_ = asked_again_ || made_.count(p) != 0;
          if (created) {
            made_.insert(p);
            created_.push_back(p.size() > root_.size() ? p.substr(root_.size() + 1) : L"");
          }
          SetLastError(error);
          return created;
        }) {}

  int calls() const { return hook_.calls(); }
  // Whether a folder that a call had created was asked for again.
  bool asked_again() const { return asked_again_; }
  // What was created since the last call.
  std::vector<std::wstring> take() { return std::exchange(created_, {}); }

 private:
  std::wstring root_;
  std::vector<std::wstring> created_;
  std::set<std::wstring> made_;
  bool asked_again_ = false;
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

// Makes the process look as if it may run on `count` processors: on one, one writer and nothing
// read ahead; on more, two writers, the opening thread and a thread that reads ahead.
class Processors {
 public:
  explicit Processors(int count)
      : hook_([count](auto, HANDLE, PDWORD_PTR process_mask, PDWORD_PTR system_mask) -> BOOL {
          *process_mask = (DWORD_PTR{1} << count) - 1;
          *system_mask = 0xFF;
          return TRUE;
        }) {}

 private:
  SeamHook<&SystemCalls::GetProcessAffinityMask> hook_;
};

// Makes the extraction of `block` (loaded, not yet opened) start `count` writer threads, from
// outside, as the launcher decides: 0 as the fixtures are (under 2 MiB of attached data); 1 or 2
// with the block padded to 2 MiB (bytes after the frame, which the reader never reads) on what
// looks like one processor or two (and with two, the opening thread); 8 as a flushed extraction
// does.
class WriterCount {
 public:
  WriterCount(int count, std::string& block) {
    if (count == 1 || count == 2) {
      processors_.emplace(count);
      if (block.size() < overlap_size) {
        block.resize(overlap_size, '\0');
      }
      payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
    }
    durability_ = count == 8 ? FileDurability::flushed : FileDurability::left_to_the_system;
  }
  FileDurability durability() const { return durability_; }

 private:
  static constexpr size_t overlap_size = (2u << 20) + 3;
  std::optional<Processors> processors_;
  FileDurability durability_;
};

TEST_F(Extraction, WritesEveryFileAndMakesEachFolderOnceOutermostFirst) {
  std::vector<ListedEntry> entries = read_listing(L"tree");
  // The folders that the entries make, in payload order, each asked for once: first.bin the
  // extraction directory, a\b\c\deep.bin its three, sizes\32767.bin one; no other entry asks.
  const std::vector<std::wstring> creates = {L"", L"a", L"a\\b", L"a\\b\\c", L"sizes"};
  for (int writers : {0, 1, 2, 8}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    reset_extraction_state(out_);
    load_block(block_, L"tree");
    WriterCount count(writers, block_.bytes);
    payload_open();
    CreatedDirectories created(out_);
    SeamHook<&SystemCalls::CreateThread> threads;
    extract_every_entry(count.durability());
    payload_close();
    // The writers asked for, and with two the opening thread and the reader ahead of the decoder.
    EXPECT_EQ(threads.calls(), writers == 2 ? 4 : writers);
    EXPECT_EQ(created.take(), creates);
    EXPECT_FALSE(created.asked_again());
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
    EXPECT_TRUE(remove_directory_tree(out_.c_str()));
  }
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

// Whether `path` ends in "\" and `name`.
bool names(const std::wstring& path, const std::wstring& name) {
  return path.size() > name.size() &&
         path.compare(path.size() - name.size(), name.size(), name) == 0 &&
         path[path.size() - name.size() - 1] == L'\\';
}

// The parent role's extraction in a process of its own:
//   extract BLOCK OUT [OPTION...]
// BLOCK is a fixture's name or a block file's full path. Options:
//   writers=N       writer threads, reached as `WriterCount` reaches them: 0 (the default for
//                   blocks under 2 MiB), 1, 2 or 8 (flushed)
//   write=N:CODE    the Nth WriteFile call (from 1) fails with CODE
//   open=NAME       the open of entry NAME fails (access denied)
//   late_open=NAME  the same, after 300 ms, so that later entries run ahead on the other writer
//   slow_open=NAME  the first open of entry NAME succeeds, after 300 ms
//   write_to=NAME:CODE  the writes to entry NAME fail with CODE
//   short_write=NAME  the writes to entry NAME write half their bytes and report success
//   interrupt_at_failure  a failing write first raises Ctrl-C, as the system would, and waits
//                   until the run is interrupted
//   interrupt_at=N  the same at the Nth WriteFile call, which then succeeds
//   flushed         every file is flushed before it is closed, as a cache-mode first start does
//   flush_fails=NAME:CODE  the flush of entry NAME fails with CODE
//   cut=N           the block loses its last N bytes (a damaged frame)
//   cleanup         the failure cleanup is armed, as the parent role arms it
// An extraction that returns false (interrupted) prints "interrupted" and ends with 3.
TALVEN_SCENARIO(extract) {
  LoadedBlock block;
  if (arguments.at(0).find(L'\\') != std::wstring::npos) {
    block.bytes = read_file(arguments[0]);
  } else {
    load_block(block, arguments.at(0));
  }
  reset_extraction_state(arguments.at(1));
  int writers = 0;
  size_t cut = 0;
  int failing_write = 0;
  DWORD write_code = 0;
  std::wstring failing_open, late_open, slow_open, write_to, short_write;
  HANDLE short_write_file = nullptr;
  DWORD write_to_code = 0;
  bool interrupt_at_failure = false;
  int interrupt_at = 0;
  FileDurability durability = FileDurability::left_to_the_system;
  std::wstring flush_fails;
  DWORD flush_fails_code = 0;
  bool slow_open_done = false;
  HANDLE write_to_file = nullptr;
  for (size_t i = 2; i < arguments.size(); ++i) {
    const std::wstring& option = arguments[i];
    size_t equals = option.find(L'=');
    std::wstring key = option.substr(0, equals);
    std::wstring value = equals == std::wstring::npos ? L"" : option.substr(equals + 1);
    size_t colon = value.rfind(L':');
    if (key == L"writers") {
      writers = std::stoi(value);
    } else if (key == L"write") {
      failing_write = std::stoi(value.substr(0, colon));
      write_code = std::stoul(value.substr(colon + 1));
    } else if (key == L"open") {
      failing_open = value;
    } else if (key == L"late_open") {
      late_open = value;
    } else if (key == L"slow_open") {
      slow_open = value;
    } else if (key == L"write_to") {
      write_to = value.substr(0, colon);
      write_to_code = std::stoul(value.substr(colon + 1));
    } else if (key == L"short_write") {
      short_write = value;
    } else if (key == L"cut") {
      cut = std::stoul(value);
    } else if (key == L"interrupt_at_failure") {
      interrupt_at_failure = true;
    } else if (key == L"interrupt_at") {
      interrupt_at = std::stoi(value);
    } else if (key == L"flushed") {
      durability = FileDurability::flushed;
    } else if (key == L"flush_fails") {
      flush_fails = value.substr(0, colon);
      flush_fails_code = std::stoul(value.substr(colon + 1));
    } else if (key == L"cleanup") {
      wcscpy(extraction_directory, arguments[1].c_str());
      extraction_started = true;
      arm_failure_cleanup(cleanup_after_failure);
    }
  }
  if (cut > 0 && (writers == 1 || writers == 2) && block.bytes.size() < (2u << 20) + cut) {
    fputs("a cut block needs 2 MiB of its own for one or two writers\n", stderr);
    return 125;
  }
  block.bytes.resize(block.bytes.size() - cut);
  payload_block = {reinterpret_cast<const uint8_t*>(block.bytes.data()), block.bytes.size()};
  WriterCount count(writers, block.bytes);
  if (durability == FileDurability::left_to_the_system) {
    durability = count.durability();
  }
  // The writers call in from two threads; what the hooks share is guarded, never held across a
  // real call or the late open's wait.
  std::mutex hooks_lock;
  int write_count = 0;
  using Write = SeamHook<&SystemCalls::WriteFile>;
  Write write([&](auto real, HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                  LPOVERLAPPED overlapped) -> BOOL {
    DWORD failure = 0;
    bool interrupt = false;
    bool cut_short = false;
    {
      std::lock_guard<std::mutex> guard(hooks_lock);
      cut_short = file != nullptr && file == short_write_file;
      interrupt = ++write_count == interrupt_at;
      if (write_count == failing_write) {
        failure = write_code;
      } else if (file != nullptr && file == write_to_file) {
        failure = write_to_code;
      }
    }
    if (interrupt || (failure != 0 && interrupt_at_failure)) {
      std::thread([] { console_event_handler(CTRL_C_EVENT); }).detach();
      while (!run_interrupted()) {
        Sleep(1);
      }
    }
    if (failure != 0) {
      SetLastError(failure);
      return FALSE;
    }
    return real(file, data, cut_short ? size / 2 : size, written, overlapped);
  });
  using Open = SeamHook<&SystemCalls::CreateFileW>;
  Open open([&](auto real, LPCWSTR path, DWORD access, DWORD share,
                LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags, HANDLE model) {
    if (names(path, failing_open) || names(path, late_open)) {
      if (names(path, late_open)) {
        Sleep(300);
      }
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (!slow_open.empty() && names(path, slow_open)) {
      bool first_open = false;
      {
        std::lock_guard<std::mutex> guard(hooks_lock);
        first_open = !slow_open_done;
        slow_open_done = true;
      }
      if (first_open) {
        Sleep(300);
      }
    }
    HANDLE file = real(path, access, share, attributes, disposition, flags, model);
    std::lock_guard<std::mutex> guard(hooks_lock);
    if (!write_to.empty() && names(path, write_to)) {
      write_to_file = file;
    }
    if (!short_write.empty() && names(path, short_write)) {
      short_write_file = file;
    }
    return file;
  });
  // By the file's name: a closed file's handle value may come back for a later file.
  SeamHook<&SystemCalls::FlushFileBuffers> flush([&](auto real, HANDLE file) -> BOOL {
    wchar_t final_path[1024];
    DWORD length = GetFinalPathNameByHandleW(file, final_path, 1024, FILE_NAME_NORMALIZED);
    if (!flush_fails.empty() && length > 0 && length < 1024 && names(final_path, flush_fails)) {
      SetLastError(flush_fails_code);
      return FALSE;
    }
    return real(file);
  });
  payload_open();
  bool had_entries = false;
  if (!extract_all_entries(nullptr, durability, had_entries)) {
    puts("interrupted");
    return 3;
  }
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
  ASSERT_EQ(packed.size(), 200000u);
  for (DWORD code : {DWORD{ERROR_DISK_FULL}, DWORD{ERROR_LOCK_VIOLATION}}) {
    SCOPED_TRACE(code);
    std::string text = system_text(code);
    ASSERT_FALSE(text.empty());
    ScratchDirectory scratch;
    std::wstring out = scratch.path() + L"\\out";
    ProcessResult result =
        extract_in_child(L"two_chunks", out, {L"write=2:" + std::to_wstring(code)});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, "Error, couldn't unpack file to target path. ([Error " +
                              std::to_string(code) + "] " + text + ")\r\n");
    EXPECT_EQ(result.out, "");
    // The first 128 KiB piece went out before the second write failed.
    EXPECT_TRUE(read_file(out + L"\\big.bin") == packed.substr(0, 131072));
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
    std::mutex calls_lock;  // files are created on the writer threads
    {
      SeamHook<&SystemCalls::CreateDirectoryW> directories(
          [&](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
            std::lock_guard<std::mutex> guard(calls_lock);
            calls.push_back({true, path});
            return real(path, attributes);
          });
      SeamHook<&SystemCalls::CreateFileW> files([&](auto real, LPCWSTR path, DWORD access,
                                                    DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                                    DWORD disposition, DWORD flags, HANDLE model) {
        {
          std::lock_guard<std::mutex> guard(calls_lock);
          calls.push_back({false, path, share});
        }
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

namespace {

// Failures on the writers and on the decoding thread together: whatever finishes first in time,
// the run ends with the failure of the earliest failing entry in payload order, once every writer
// has stopped, and the cleanup then removes the directory (no file is left open to keep it).
TEST(ExtractionFailure, TheFirstFailingEntryInPayloadOrderIsReported) {
  const std::string denied = system_text(ERROR_ACCESS_DENIED);
  const std::string full = system_text(ERROR_DISK_FULL);
  struct Case {
    const wchar_t* block;
    std::vector<std::wstring> options;
    std::string out;           // standard output
    std::wstring failed_open;  // the entry whose open is reported, or
    std::string err;           // what standard error holds otherwise
  };
  const Case cases[] = {
      // A late failure of an early file against a quick one of a later file.
      {L"many", {L"late_open=f\\file3.txt", L"open=f\\file30.txt"}, "", L"f\\file3.txt", ""},
      // A late failed open against the damaged frame that the decoder finds afterwards.
      {L"many", {L"late_open=f\\file3.txt", L"cut=40"}, "", L"f\\file3.txt", ""},
      // The damaged frame alone, found after every file was written.
      {L"tree", {L"cut=40"}, "Error, couldn't decode attached data.\r\n", L"", ""},
      // A late failed open against a name that is refused on the decoding thread.
      {L"escaping", {L"late_open=first.txt"}, "", L"first.txt", ""},
      // A failed write to a large file against a failed open after it.
      {L"many",
       {L"write_to=large.bin:" + std::to_wstring(ERROR_DISK_FULL), L"open=f\\file45.txt"},
       "",
       L"",
       "Error, couldn't unpack file to target path. ([Error 112] " + full + ")\r\n"},
      // A file, then a folder of the same name: the file is made first, so the folder is not.
      {L"many", {}, "", L"clash\\inner.txt", ""},
  };
  ASSERT_FALSE(denied.empty());
  const std::vector<std::vector<std::wstring>> writer_settings = {
      {L"writers=0"}, {L"writers=1"}, {L"writers=2"}, {L"writers=8"}};
  for (const Case& c : cases) {
    for (const std::vector<std::wstring>& writers : writer_settings) {
      // One or two writers need 2 MiB of attached data, which these blocks reach only padded, and
      // a cut frame with bytes after it is no longer cut short.
      bool cut = std::any_of(c.options.begin(), c.options.end(), [](const std::wstring& option) {
        return option.starts_with(L"cut=");
      });
      if (cut && (writers[0] == L"writers=1" || writers[0] == L"writers=2")) {
        continue;
      }
      std::wstring options;
      for (const std::wstring& option : c.options) {
        options += option + L" ";
      }
      for (const std::wstring& option : writers) {
        options += option + L" ";
      }
      SCOPED_TRACE(narrow(c.block) + " " + narrow(options));
      ScratchDirectory scratch;
      std::wstring out = scratch.path() + L"\\out";
      std::vector<std::wstring> more = c.options;
      more.insert(more.end(), writers.begin(), writers.end());
      more.push_back(L"cleanup");
      ProcessResult result = extract_in_child(c.block, out, more);
      EXPECT_EQ(result.exit_code, 2u);
      EXPECT_EQ(result.out, c.out);
      if (!c.failed_open.empty()) {
        EXPECT_EQ(result.err, "Error, failed to open '" + narrow(out + L"\\" + c.failed_open) +
                                  "' for writing.\r\n");
      } else {
        EXPECT_EQ(result.err, c.err);
      }
      EXPECT_FALSE(path_exists(out)) << "the directory was left behind";
    }
  }
}

// Appends one entry to an entry stream: the name's UTF-16 units and a 0, the 64-bit size, the
// bytes.
void append_raw_entry(std::string& stream, const std::wstring& name, const std::string& bytes) {
  for (wchar_t unit : name) {
    stream.append(reinterpret_cast<const char*>(&unit), 2);
  }
  stream.append(2, '\0');
  uint64_t size = bytes.size();
  stream.append(reinterpret_cast<const char*>(&size), sizeof size);
  stream += bytes;
}

// An entry stream of `entries` (name, bytes) in that order, with its end marker.
std::string entry_stream(const std::vector<std::pair<std::wstring, std::string>>& entries) {
  std::string stream;
  for (const auto& [name, bytes] : entries) {
    append_raw_entry(stream, name, bytes);
  }
  stream.append(2, '\0');
  return stream;
}

// A stored block of `entries` written into `folder` as `name`; its path.
std::wstring block_file(const std::wstring& folder, const wchar_t* name,
                        const std::vector<std::pair<std::wstring, std::string>>& entries) {
  std::wstring path = folder + L"\\" + name;
  write_file(path, stored_block(entry_stream(entries)));
  return path;
}

// Extracts `block` once for each writer count, each time into a folder of its own below `folder`,
// with `options`, and hands the folder and the result to `check`.
template <typename Check>
void extract_with_each_writer_count(const std::wstring& folder, const std::wstring& block,
                                    const std::vector<std::wstring>& options, Check check) {
  for (int writers : {0, 1, 2, 8}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    std::wstring out = folder + L"\\out" + std::to_wstring(writers);
    std::vector<std::wstring> all = options;
    all.push_back(L"writers=" + std::to_wstring(writers));
    check(out, extract_in_child(block, out, all));
  }
}

// A file that cannot be opened, whose content the frame's damage cuts short within its first piece:
// its failed open is reported, as one thread, which opens a file before it decodes the content,
// reports it; the damage alone is reported as such.
TEST(ExtractionFailure, AFailedOpenComesBeforeTheDamageInTheSameFilesContent) {
  ScratchDirectory scratch;
  // 200,000 bytes, of which the cut leaves about 100,000: less than the first 128 KiB piece. The
  // first file makes the block large enough for one or two writers.
  std::wstring block = block_file(scratch.path(), L"damaged.qzx",
                                  {{L"first.txt", std::string(2 << 20, 'f')},
                                   {L"large.bin", std::string(200000, 'l')},
                                   {L"after.txt", "after"}});
  const struct {
    std::vector<std::wstring> options;
    bool open_reported;  // else the damage
  } cases[] = {
      {{L"open=large.bin"}, true},
      {{}, false},
      // A flushing extraction only opens the file ahead of the damage: one thread never flushes it.
      {{L"flushed", L"flush_fails=large.bin:" + std::to_wstring(ERROR_DISK_FULL)}, false},
  };
  for (const auto& c : cases) {
    for (int writers : {0, 1, 2, 8}) {
      std::wstring options_text;
      for (const std::wstring& option : c.options) {
        options_text += option + L" ";
      }
      SCOPED_TRACE(narrow(options_text) + std::to_string(writers) + " writers");
      std::wstring out =
          scratch.path() + L"\\out" + std::to_wstring(&c - cases) + L"-" + std::to_wstring(writers);
      std::vector<std::wstring> options = c.options;
      options.insert(options.end(),
                     {L"writers=" + std::to_wstring(writers), L"cut=100000", L"cleanup"});
      ProcessResult result = extract_in_child(block, out, options);
      EXPECT_EQ(result.exit_code, 2u);
      EXPECT_EQ(result.out, c.open_reported ? "" : "Error, couldn't decode attached data.\r\n");
      EXPECT_EQ(result.err, c.open_reported
                                ? "Error, failed to open '" + narrow(out + L"\\large.bin") +
                                      "' for writing.\r\n"
                                : "");
      EXPECT_FALSE(path_exists(out)) << "the directory was left behind";
    }
  }
}

// Ctrl-C while the files are written: the extraction says it was interrupted, also when the
// interruption comes as the last file is written, after the decoding thread has handed over every
// entry (the writers then drop what is left of it).
TEST(ExtractionInterrupted, AnInterruptedRunIsNeverReportedAsComplete) {
  ScratchDirectory scratch;
  std::wstring block =
      block_file(scratch.path(), L"three.qzx",
                 {{L"first.txt", "first"}, {L"second.txt", "second"}, {L"third.txt", "third"}});
  for (int at_write : {1, 3}) {
    for (int writers : {0, 1, 2, 8}) {
      SCOPED_TRACE("write " + std::to_string(at_write) + ", " + std::to_string(writers) +
                   " writers");
      std::wstring out =
          scratch.path() + L"\\out" + std::to_wstring(at_write) + L"-" + std::to_wstring(writers);
      ProcessResult result = extract_in_child(
          block, out,
          {L"writers=" + std::to_wstring(writers), L"interrupt_at=" + std::to_wstring(at_write)});
      EXPECT_EQ(result.exit_code, 3u);
      EXPECT_EQ(result.out, "interrupted\r\n");
      EXPECT_EQ(result.err, "");
    }
  }
}

// A write that fails as Ctrl-C comes: the failure is reported, as one thread reports it, which
// finds the failure before it looks for an interruption again. The failing entry's name holds a
// "~", so that the decoding thread waits for it to be written and then meets the interruption
// where it looks for one between entries.
TEST(ExtractionFailure, AWriteThatFailsAsCtrlCComesIsReported) {
  ScratchDirectory scratch;
  std::wstring block =
      block_file(scratch.path(), L"interrupted.qzx",
                 {{L"first.txt", "first"}, {L"a~1.txt", "fails"}, {L"later.txt", "later"}});
  const std::string full = system_text(ERROR_DISK_FULL);
  for (int writers : {0, 1, 2, 8}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    std::wstring out = scratch.path() + L"\\out" + std::to_wstring(writers);
    ProcessResult result =
        extract_in_child(block, out,
                         {L"writers=" + std::to_wstring(writers),
                          L"write_to=a~1.txt:" + std::to_wstring(ERROR_DISK_FULL),
                          L"interrupt_at_failure", L"cleanup"});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err,
              "Error, couldn't unpack file to target path. ([Error 112] " + full + ")\r\n");
    EXPECT_FALSE(path_exists(out)) << "the directory was left behind";
  }
}

// The short (8.3) name that the file system gave the existing file or folder `path`: its last
// component, or "" when there is none.
std::wstring short_name_of(const std::wstring& path) {
  wchar_t short_path[MAX_PATH];
  DWORD length = GetShortPathNameW(path.c_str(), short_path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return L"";
  }
  std::wstring name = short_path;
  return name.substr(name.rfind(L'\\') + 1);
}

// An entry named after another entry's short (8.3) name reaches that entry's file when it is
// opened: it is refused as a failed open, whatever runs the writes, and the first file keeps its
// name. The same name twice is no alias (the tree fixture's twice.txt, above).
TEST(ExtractionFailure, AnEntryThatReachesAnotherEntrysFileUnderAnotherNameIsRefused) {
  ScratchDirectory scratch;
  const std::wstring long_name = L"longapplication.dll";
  write_file(scratch.path() + L"\\" + long_name, "probe");
  const std::wstring short_name = short_name_of(scratch.path() + L"\\" + long_name);
  ASSERT_NE(short_name.find(L'~'), std::wstring::npos) << "the file system gives no short names";

  std::wstring block = block_file(
      scratch.path(), L"alias.qzx",
      {{long_name, "the application"}, {L"data.txt", "data"}, {short_name, "another library"}});
  for (int writers : {0, 1, 2, 8}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    std::wstring out = scratch.path() + L"\\out" + std::to_wstring(writers);
    // The first file's open is slow, so that an alias on another writer would reach the disk first
    // unless it waits for the earlier files.
    ProcessResult result = extract_in_child(
        block, out, {L"writers=" + std::to_wstring(writers), L"slow_open=" + long_name});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err,
              "Error, failed to open '" + narrow(out + L"\\" + short_name) + "' for writing.\r\n");
    // Refused before anything is truncated: the earlier file keeps its bytes.
    EXPECT_EQ(read_file(out + L"\\" + long_name), "the application");
  }
}

// An entry that names an earlier entry's path again replaces its file, however the writers are
// timed: the earlier spans several pieces and its open is slow, so that the later one, were it
// given to another writer, would reach the disk first.
TEST(ExtractionWriters, ALaterEntryOfTheSamePathReplacesTheEarlierOne) {
  ScratchDirectory scratch;
  std::wstring block = block_file(scratch.path(), L"twice.qzx",
                                  {{L"first.txt", "first"},
                                   {L"twice.txt", std::string(3 * 131072 + 17, 'e')},
                                   {L"other.txt", "other"},
                                   {L"twice.txt", "later"}});
  extract_with_each_writer_count(scratch.path(), block, {L"slow_open=twice.txt"},
                                 [](const std::wstring& out, const ProcessResult& result) {
                                   EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
                                   // Cut, so that a failure does not print the earlier 384 KiB.
                                   EXPECT_EQ(read_file(out + L"\\twice.txt").substr(0, 80),
                                             "later");
                                   EXPECT_EQ(read_file(out + L"\\other.txt"), "other");
                                 });
}

// A slow open holds up the names stage while the decoding thread reads on: the entries behind it,
// more than the pool has pieces, each keep their own name and bytes.
TEST(ExtractionWriters, EntriesBehindASlowOpenKeepTheirNames) {
  ScratchDirectory scratch;
  std::vector<std::pair<std::wstring, std::string>> entries = {{L"first.txt", "first"},
                                                               {L"slow.txt", "slow"}};
  for (int i = 0; i < 70; ++i) {
    entries.push_back({L"d\\" + std::to_wstring(i) + L".txt", "bytes of " + std::to_string(i)});
  }
  std::wstring block = block_file(scratch.path(), L"behind.qzx", entries);
  extract_with_each_writer_count(scratch.path(), block, {L"slow_open=slow.txt"},
                                 [&](const std::wstring& out, const ProcessResult& result) {
                                   EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
                                   for (const auto& [name, bytes] : entries) {
                                     EXPECT_EQ(read_file(out + L"\\" + name), bytes)
                                         << narrow(name);
                                   }
                                   EXPECT_EQ(list_directory(out + L"\\d").size(), 70u);
                                 });
}

// Names that differ only in the case of letters beyond ASCII name one file or folder, as the file
// system folds them: the later entry meets what the earlier one made, as when one thread writes
// everything. The earlier entry is opened slowly and spans several pieces, so that a later entry
// routed to another writer would reach the disk first.
TEST(ExtractionFailure, CaseVariantsBeyondAsciiMeetTheEarlierEntryInPayloadOrder) {
  struct Case {
    std::wstring earlier, later;  // the earlier is a file; the later names it again, or within it
  };
  const Case cases[] = {
      {L"\u00e9t\u00e9.txt", L"\u00c9T\u00c9.txt"},  // été.txt, then ÉTÉ.txt
      {L"\u0434\u0430\u043d\u043d\u044b\u0435",      // данные, then ДАННЫЕ\a.txt
       L"\u0414\u0410\u041d\u041d\u042b\u0415\\a.txt"},
  };
  const std::string earlier_bytes(3 * 131072 + 17, 'e');
  for (const Case& c : cases) {
    ScratchDirectory scratch;
    std::wstring block =
        block_file(scratch.path(), L"case.qzx",
                   {{L"first.txt", "first"}, {c.earlier, earlier_bytes}, {c.later, "later"}});
    for (int writers : {0, 1, 2, 8}) {
      SCOPED_TRACE(narrow(c.later) + ", " + std::to_string(writers) + " writers");
      std::wstring out = scratch.path() + L"\\out" + std::to_wstring(writers);
      ProcessResult result = extract_in_child(
          block, out, {L"writers=" + std::to_wstring(writers), L"slow_open=" + c.earlier});
      EXPECT_EQ(result.exit_code, 2u);
      EXPECT_EQ(result.err,
                "Error, failed to open '" + narrow(out + L"\\" + c.later) + "' for writing.\r\n");
    }
  }
}

// A file whose open is slow, then one whose open fails, then a folder of the first file's name:
// the failed open is what the run reports, as one thread, which makes the slow file before it
// reaches the failing one, reports it; the folder is never made over the file.
TEST(ExtractionFailure, TheFailedOpenIsReportedNotTheFolderThatComesAfterIt) {
  ScratchDirectory scratch;
  std::wstring block = block_file(scratch.path(), L"order.qzx",
                                  {{L"app.dll", "app"},
                                   {L"x", std::string(3 * 131072 + 17, 'x')},
                                   {L"y", "y"},
                                   {L"x\\z", "z"}});
  extract_with_each_writer_count(
      scratch.path(), block, {L"slow_open=x", L"open=y"},
      [](const std::wstring& out, const ProcessResult& result) {
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.err,
                  "Error, failed to open '" + narrow(out + L"\\y") + "' for writing.\r\n");
        EXPECT_TRUE(read_file(out + L"\\x") == std::string(3 * 131072 + 17, 'x')) << "no file x";
      });
}

// A write that reports success for fewer bytes than it was given fails the run as a write fault,
// as the cache's marker write does.
TEST(ExtractionFailure, AShortWriteFailsAsAWriteFault) {
  ScratchDirectory scratch;
  std::wstring block = block_file(
      scratch.path(), L"short.qzx",
      {{L"first.txt", "first"}, {L"cut.bin", std::string(200000, 'c')}, {L"after.txt", "after"}});
  const std::string fault = system_text(ERROR_WRITE_FAULT);
  ASSERT_FALSE(fault.empty());
  extract_with_each_writer_count(
      scratch.path(), block, {L"short_write=cut.bin", L"cleanup"},
      [&](const std::wstring& out, const ProcessResult& result) {
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.err, "Error, couldn't unpack file to target path. ([Error " +
                                  std::to_string(ERROR_WRITE_FAULT) + "] " + fault + ")\r\n");
        EXPECT_FALSE(path_exists(out)) << "the directory was left behind";
      });
}

// One thread makes every call that names a path, in payload order: the extracting thread, or
// the opening thread that two writers come with. The writers only write, flush and close handles
// they are given, and never end the process.
TEST_F(Extraction, OneThreadThatWritesNothingMakesTheCallsThatNamePaths) {
  std::mutex lock;
  std::set<DWORD> naming, writing;
  auto note = [&](const char*) {
    std::lock_guard<std::mutex> guard(lock);
    naming.insert(GetCurrentThreadId());
  };
  SeamHook<&SystemCalls::WriteFile> writes(
      [&](auto real, HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED o) {
        {
          std::lock_guard<std::mutex> guard(lock);
          writing.insert(GetCurrentThreadId());
        }
        return real(file, data, size, written, o);
      });
  SeamHook<&SystemCalls::CreateDirectoryW> directories(
      [&](auto real, LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
        note("CreateDirectoryW");
        return real(path, attributes);
      });
  SeamHook<&SystemCalls::CreateFileW> files([&](auto real, LPCWSTR path, DWORD access, DWORD share,
                                                LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                                                DWORD flags, HANDLE model) {
    note("CreateFileW");
    return real(path, access, share, attributes, disposition, flags, model);
  });
  SeamHook<&SystemCalls::GetFinalPathNameByHandleW> final_paths(
      [&](auto real, HANDLE file, LPWSTR path, DWORD capacity, DWORD flags) {
        note("GetFinalPathNameByHandleW");
        return real(file, path, capacity, flags);
      });
  for (int writers : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    naming.clear();
    writing.clear();
    reset_extraction_state(out_);
    load_block(block_, L"tree");
    WriterCount count(writers, block_.bytes);
    payload_open();
    extract_every_entry(count.durability());
    payload_close();
    expect_extracted(out_, read_listing(L"tree"));
    EXPECT_TRUE(remove_directory_tree(out_.c_str()));
    ASSERT_EQ(naming.size(), 1u);
    EXPECT_EQ(naming.count(GetCurrentThreadId()), writers == 2 ? 0u : 1u);
    EXPECT_FALSE(writing.empty());
    EXPECT_EQ(writing.count(*naming.begin()), 0u) << "a writer named a path";
  }
}

// A "~" name that is the short name a later folder will get: the file is made, and closed, before
// the folder, so the folder gets another short name and both entries are written, as when one
// thread writes everything. The file's open is slow, so that the folder would be made first if
// the decoding thread went on without waiting.
TEST(ExtractionFailure, AShortNameShapedEntryIsOnDiskBeforeAnyLaterFolder) {
  ScratchDirectory scratch;
  const std::wstring folder = L"longfoldername";
  create_directories(scratch.path() + L"\\" + folder);
  const std::wstring short_name = short_name_of(scratch.path() + L"\\" + folder);
  ASSERT_NE(short_name.find(L'~'), std::wstring::npos) << "the file system gives no short names";

  std::wstring block = block_file(scratch.path(), L"shortname.qzx",
                                  {{L"first.txt", "first"},
                                   {short_name, "the file with a short-name shape"},
                                   {folder + L"\\inside.txt", "inside"}});
  for (int writers : {0, 1, 2, 8}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    std::wstring out = scratch.path() + L"\\out" + std::to_wstring(writers);
    ProcessResult result = extract_in_child(
        block, out, {L"writers=" + std::to_wstring(writers), L"slow_open=" + short_name});
    EXPECT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(read_file(out + L"\\" + short_name), "the file with a short-name shape");
    EXPECT_EQ(read_file(out + L"\\" + folder + L"\\inside.txt"), "inside");
  }
}

// A thread that cannot be started leaves its work to the decoding thread: no writer at all, one
// writer of two, no opening thread or no reader ahead of the decoder (both need 2 MiB of attached
// data and more than one processor); the files are the same.
TEST(ExtractionThreads, ThreadsThatCannotStartLeaveTheirWorkToTheDecodingThread) {
  ScratchDirectory scratch;
  std::string large(3 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  const std::string block = stored_block(
      entry_stream({{L"first.txt", "first"}, {L"d\\large.bin", large}, {L"last.txt", "last"}}));
  ASSERT_GE(block.size(), 2u << 20);
  Processors two(2);
  const PayloadBlock saved = payload_block;
  // The CreateThread call that fails, from 1 (two writers, the opening thread, then the reader
  // ahead); 0: every one.
  for (int failing : {0, 2, 3, 4}) {
    SCOPED_TRACE("failing thread " + std::to_string(failing));
    std::wstring out = scratch.path() + L"\\out" + std::to_wstring(failing);
    int calls = 0;
    SeamHook<&SystemCalls::CreateThread> threads(
        [&](auto real, LPSECURITY_ATTRIBUTES attributes, SIZE_T stack, LPTHREAD_START_ROUTINE start,
            LPVOID parameter, DWORD flags, LPDWORD id) -> HANDLE {
          ++calls;
          if (failing == 0 || calls == failing) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
          }
          return real(attributes, stack, start, parameter, flags, id);
        });
    reset_extraction_state(out);
    payload_block = {reinterpret_cast<const uint8_t*>(block.data()), block.size()};
    payload_open();
    extract_every_entry();
    payload_close();
    EXPECT_EQ(calls, failing == 0 ? 1 : 4);
    EXPECT_EQ(read_file(out + L"\\first.txt"), "first");
    EXPECT_EQ(read_file(out + L"\\d\\large.bin"), large);
    EXPECT_EQ(read_file(out + L"\\last.txt"), "last");
  }
  payload_block = saved;
}

// The scenario's own peak committed memory, in bytes.
uint64_t peak_commit() {
  PROCESS_MEMORY_COUNTERS counters = {};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PeakPagefileUsage;
}

// Prints how much the peak committed memory rose: over the decoder's own pass through the block
// ("decode"), or over the whole extraction with N writers ("extract N").
TALVEN_SCENARIO(commit_rise) {
  LoadedBlock block;
  load_block(block, arguments.at(1));
  reset_extraction_state(arguments.at(2));
  std::optional<WriterCount> count;
  if (arguments[0] != L"decode") {
    count.emplace(std::stoi(arguments[0].substr(8)), block.bytes);
  }
  uint64_t before = peak_commit();
  payload_open();
  if (arguments[0] == L"decode") {
    // The serial launcher's own buffers beside the decoder: a name and a 32 KiB copy buffer.
    static char copy[32768 + 2048];
    while (read_entry_name() != EntryKind::end_marker) {
      uint64_t size = 0;
      payload_read(&size, sizeof size);
      for (; size > 0; size -= std::min<uint64_t>(size, 32768)) {
        payload_read(copy, std::min<uint64_t>(size, 32768));
      }
    }
    payload_finish();
  } else {
    extract_every_entry(count->durability());
  }
  payload_close();
  printf("%llu\n", static_cast<unsigned long long>(peak_commit() - before));
  return 0;
}

uint64_t commit_rise(const std::wstring& mode, const std::wstring& block) {
  ScratchDirectory scratch;
  ScratchDirectory cwd;
  ProcessOptions options;
  options.current_directory = cwd.path();
  ProcessResult result =
      run_scenario("commit_rise", {mode, block, scratch.path() + L"\\out"}, options);
  EXPECT_EQ(result.exit_code, 0u) << result.out << result.err;
  return result.out.empty() ? 0 : std::stoull(result.out);
}

// Against the serial extraction's buffers (the decoder's pass with a 32 KiB copy buffer), the
// writers' pool, queues and threads add less than 16 MiB to the process's peak committed memory.
TEST(ExtractionMemory, WritersRaiseThePeakCommittedMemoryByLessThan16MiB) {
  for (const wchar_t* block : {L"tree", L"two_chunks"}) {
    SCOPED_TRACE(narrow(block));
    uint64_t serial = commit_rise(L"decode", block);
    ASSERT_GT(serial, 0u);
    for (const wchar_t* mode : {L"extract 1", L"extract 2", L"extract 8"}) {
      uint64_t overlapped = commit_rise(mode, block);
      EXPECT_LT(overlapped, serial + (16u << 20))
          << narrow(mode) << ": " << overlapped << " bytes against " << serial;
    }
  }
}

}  // namespace
