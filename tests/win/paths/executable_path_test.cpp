// The own executable path and the steps that make two paths of one file comparable: final paths and
// short names through stand-ins on the seam, then parent recognition with real processes.
#include "paths/executable_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "environment_guard.h"
#include "files.h"
#include "main/bootstrap.h"
#include "paths/environment.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"

namespace {

// Rows marked ends_abnormally are run in a child process, since the call under test does not
// return for them; the test then checks how the child ended and never reads `expected`.
enum class Outcome { rewritten, ends_abnormally };

// ---- Final paths ----

struct ResolveCase {
  const char* what = "";
  std::wstring path = {};  // the buffer's text before the call
  Outcome outcome = Outcome::rewritten;
  std::wstring expected = {};
  // Units the tested function is told it may use, terminator included. The real buffer is
  // guard_units longer, so a write past this count shows up as a changed guard instead of damaging
  // memory.
  uint32_t capacity = 64;
  bool resolve = true;
  bool opens = true;
  // False makes the lookup of GetFinalPathNameByHandleW give null, as on a system that lacks the
  // function.
  bool has_function = true;
  const wchar_t* final_path = nullptr;     // what GetFinalPathNameByHandleW writes; nullptr: fails
  std::optional<DWORD> final_result = {};  // in place of what the call would report for it
};

// The test hands a row to its child process by index, which works because both run the same
// program and so hold the same table. The capacity rows count the raw text before any prefix is
// removed: \\?\C:\abcdefgh is 4 + 11 = 15 units and fits 16 with its terminator, while one letter
// more needs 17 and must end the process.
const ResolveCase resolve_cases[] = {
    {.what = "drive prefix removed",
     .path = L"C:\\app\\tool.exe",
     .expected = L"C:\\app\\Tool.exe",
     .final_path = L"\\\\?\\C:\\app\\Tool.exe"},
    {.what = "network prefix becomes two backslashes",
     .path = L"\\\\server\\share\\tool.exe",
     .expected = L"\\\\server\\share\\app\\tool.exe",
     .final_path = L"\\\\?\\UNC\\server\\share\\app\\tool.exe"},
    {.what = "volume prefix kept",
     .path = L"C:\\app\\tool.exe",
     .expected = L"\\\\?\\Volume{0b1c}\\app\\tool.exe",
     .final_path = L"\\\\?\\Volume{0b1c}\\app\\tool.exe"},
    {.what = "lower-case unc is not the network prefix",
     .path = L"C:\\app\\tool.exe",
     .expected = L"\\\\?\\unc\\server\\share\\tool.exe",
     .final_path = L"\\\\?\\unc\\server\\share\\tool.exe"},
    // The colon left behind the new terminator must not count.
    {.what = "the prefix alone is kept",
     .path = L"\\\\?\\C:\\app\\tool.exe",
     .expected = L"\\\\?\\",
     .final_path = L"\\\\?\\"},
    {.what = "a path without prefix is kept",
     .path = L"C:\\app\\tool.exe",
     .expected = L"D:\\real\\tool.exe",
     .final_path = L"D:\\real\\tool.exe"},
    {.what = "final path of capacity - 1 units",
     .path = L"C:\\a",
     .expected = L"C:\\abcdefgh",
     .capacity = 16,
     .final_path = L"\\\\?\\C:\\abcdefgh"},
    {.what = "final path of capacity units",
     .path = L"C:\\a",
     .outcome = Outcome::ends_abnormally,
     .capacity = 16,
     .final_path = L"\\\\?\\C:\\abcdefghi"},
    {.what = "call reports exactly the capacity",
     .path = L"C:\\a",
     .outcome = Outcome::ends_abnormally,
     .capacity = 16,
     .final_path = L"\\\\?\\C:\\abcdefgh",
     .final_result = 16},
    {.what = "call fails: the prefix rules apply to the path as it was",
     .path = L"\\\\?\\C:\\app\\tool.exe",
     .expected = L"C:\\app\\tool.exe"},
    {.what = "no such function: the prefix rules apply to the path as it was",
     .path = L"\\\\?\\UNC\\s\\h\\tool.exe",
     .expected = L"\\\\s\\h\\tool.exe",
     .has_function = false},
    {.what = "the file cannot be opened: unchanged, prefix included",
     .path = L"\\\\?\\C:\\app\\tool.exe",
     .expected = L"\\\\?\\C:\\app\\tool.exe",
     .opens = false,
     .final_path = L"D:\\elsewhere.exe"},
    {.what = "resolve false: unchanged",
     .path = L"\\\\?\\C:\\app\\tool.exe",
     .expected = L"\\\\?\\C:\\app\\tool.exe",
     .resolve = false,
     .final_path = L"D:\\elsewhere.exe"},
};

// The stand-in GetFinalPathNameByHandleW reads these.
const ResolveCase* final_path_case = nullptr;
HANDLE final_path_handle = nullptr;

// A plain function, because its address is handed out as a FARPROC and a capturing lambda has none
// to give; that is why the row and the handle travel through the globals above.
DWORD WINAPI fake_final_path(HANDLE file, LPWSTR buffer, DWORD capacity, DWORD flags) {
  final_path_handle = file;
  // Flags other than 0 count as a failed call, so the rows with a final path also check that the
  // tested code asks with flags 0.
  if (flags != 0 || final_path_case->final_path == nullptr) {
    return 0;
  }
  // As the system does: the text when it fits, else only the size it needs.
  DWORD length = static_cast<DWORD>(wcslen(final_path_case->final_path));
  // Success returns the length without the terminator, too little room returns the size with it.
  // With capacity 16, a text of 15 units is copied and gives 15; a text of 16 units leaves the
  // buffer alone and gives 17.
  DWORD result = length + 1;
  if (length + 1 <= capacity) {
    wmemcpy(buffer, final_path_case->final_path, length + 1);
    result = length;
  }
  // A row's final_result replaces only the number reported; the text has already been written if
  // it fits. This is how a row reports 16, exactly the capacity, for a text of 15 units.
  return final_path_case->final_result.value_or(result);
}

// CreateFileW opening this test program (a real handle) or failing, GetProcAddress offering the
// stand-in, CloseHandle recording what it closes.
class FinalPathSystem {
 public:
  explicit FinalPathSystem(const ResolveCase& row)
      : open_([this, &row](auto real, LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                           HANDLE) -> HANDLE {
          if (!row.opens) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
          }
          // Opens this program whatever path was requested, so rows can name files that do not
          // exist. Access 0 is enough for a handle that is only asked about and closed.
          opened_ = real(self_path().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
          return opened_;
        }),
        lookup_([&row](auto real, HMODULE module, LPCSTR name) -> FARPROC {
          // Other lookups go to the real function, so code that resolves something else meanwhile
          // still works.
          if (strcmp(name, "GetFinalPathNameByHandleW") != 0) {
            return real(module, name);
          }
          return row.has_function
                     ? reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&fake_final_path))
                     : nullptr;
        }),
        close_([this](auto real, HANDLE handle) {
          // The handle is recorded and then really closed, so a run leaks nothing and the test can
          // compare the exact list of closed handles.
          closed_.push_back(handle);
          return real(handle);
        }) {
    final_path_case = &row;
    // Clears what the previous row left, which would otherwise look like a query made for this
    // one.
    final_path_handle = nullptr;
  }

  // Counts attempts, including those the row makes fail.
  int opens() const { return open_.calls(); }
  HANDLE opened() const { return opened_; }
  const std::vector<HANDLE>& closed() const { return closed_; }

 private:
  // Declared before the hooks, as is closed_: members are built in order and destroyed in reverse,
  // so both exist for as long as a hook's lambda can write to them.
  HANDLE opened_ = INVALID_HANDLE_VALUE;
  std::vector<HANDLE> closed_;
  SeamHook<&SystemCalls::CreateFileW> open_;
  SeamHook<&SystemCalls::GetProcAddress> lookup_;
  SeamHook<&SystemCalls::CloseHandle> close_;
};

// Units past the capacity, which nothing may write.
constexpr size_t guard_units = 16;

bool guard_intact(const std::vector<wchar_t>& buffer, uint32_t capacity) {
  return std::all_of(buffer.begin() + capacity, buffer.end(), [](wchar_t u) { return u == L'#'; });
}

// Shared by the test and the child scenario. The whole buffer starts as '#', so the guard can be
// checked afterwards, and wcsnlen stops at the capacity, so a missing terminator gives a wrong
// string and not a read past the end.
std::wstring resolve_case(const ResolveCase& row) {
  std::vector<wchar_t> buffer(row.capacity + guard_units, L'#');
  wcscpy(buffer.data(), row.path.c_str());
  resolve_final_path(buffer.data(), row.capacity, row.resolve);
  EXPECT_TRUE(guard_intact(buffer, row.capacity)) << "written past the capacity";
  return std::wstring(buffer.data(), wcsnlen(buffer.data(), row.capacity));
}

}  // namespace

TALVEN_SCENARIO(resolve_case) {
  const ResolveCase& row = resolve_cases[std::stoul(arguments.at(0))];
  FinalPathSystem system(row);
  resolve_case(row);
  // Printed only when the call came back, which these rows must not let happen.
  printf("returned");
  return 0;
}

TEST(ResolveFinalPath, AppliesThePrefixRules) {
  for (size_t i = 0; i < std::size(resolve_cases); ++i) {
    const ResolveCase& row = resolve_cases[i];
    SCOPED_TRACE(row.what);
    if (row.outcome == Outcome::ends_abnormally) {
      ProcessResult result = run_scenario("resolve_case", {std::to_wstring(i)});
      expect_abnormal_end(result);
      continue;
    }
    FinalPathSystem system(row);
    EXPECT_EQ(resolve_case(row), row.expected);
    // Exactly one attempt to open when resolving, even if it fails, and none when `resolve` is
    // false.
    EXPECT_EQ(system.opens(), row.resolve ? 1 : 0);
    if (row.resolve && row.opens) {
      // The handle that was opened is the one asked about, and it is closed.
      if (row.has_function) {
        EXPECT_EQ(final_path_handle, system.opened());
      }
      // Comparing the whole list rules out a second close and the closing of some other handle, as
      // well as a leak.
      EXPECT_EQ(system.closed(), std::vector<HANDLE>{system.opened()});
    } else {
      // Without an open file there must be neither a query nor a close, in particular no close of
      // INVALID_HANDLE_VALUE.
      EXPECT_EQ(final_path_handle, nullptr);
      EXPECT_TRUE(system.closed().empty());
    }
  }
}

// ---- Short names ----

namespace {

// What GetShortPathNameW does when it is given a buffer. The size query with a null buffer
// succeeds for every known path, so `fails` and `grows` act only on the call after it.
enum class SecondCall { answers, fails, grows };

struct ShortenCase {
  const char* what = "";
  std::wstring path = {};
  Outcome outcome = Outcome::rewritten;
  std::wstring expected = {};
  uint32_t capacity = 64;
  SecondCall second_call = SecondCall::answers;
};

// The texts that have a short form in these cases.
const std::map<std::wstring, std::wstring> short_forms = {
    {L"C:\\Program Files", L"C:\\PROGRA~1"},
    {L"LongFolderName", L"LONGFO~1"},
    // Longer than the text, to reach the capacity.
    {L"C:\\P", L"C:\\PROGRA~1"},
    {L"P", L"PROGRA~1"},
};

// The short form, the file part and the terminator must fit together. C:\PROGRA~1 is 11 units and
// \ab is 3, so with the terminator they need 15: capacity 15 passes and 14 ends the process.
// Likewise PROGRA~1 is 8 units and needs 9.
const ShortenCase shorten_cases[] = {
    {.what = "directory shortened, file name kept",
     .path = L"C:\\Program Files\\Tool Name.exe",
     .expected = L"C:\\PROGRA~1\\Tool Name.exe"},
    {.what = "no backslash: shortened whole", .path = L"LongFolderName", .expected = L"LONGFO~1"},
    {.what = "trailing backslash kept",
     .path = L"C:\\Program Files\\",
     .expected = L"C:\\PROGRA~1\\"},
    {.what = "only a leading backslash: unchanged",
     .path = L"\\LongFolderName",
     .expected = L"\\LongFolderName"},
    {.what = "empty path stays empty", .path = L"", .expected = L""},
    {.what = "no short form: unchanged",
     .path = L"C:\\Elsewhere\\tool.exe",
     .expected = L"C:\\Elsewhere\\tool.exe"},
    {.what = "second call fails: unchanged",
     .path = L"C:\\Program Files\\tool.exe",
     .expected = L"C:\\Program Files\\tool.exe",
     .second_call = SecondCall::fails},
    {.what = "short form grows between the calls",
     .path = L"C:\\Program Files\\tool.exe",
     .outcome = Outcome::ends_abnormally,
     .second_call = SecondCall::grows},
    {.what = "short form and file part fill the capacity exactly",
     .path = L"C:\\P\\ab",
     .expected = L"C:\\PROGRA~1\\ab",
     .capacity = 15},
    {.what = "file part does not fit after the short form",
     .path = L"C:\\P\\ab",
     .outcome = Outcome::ends_abnormally,
     .capacity = 14},
    {.what = "short form of capacity - 1 units",
     .path = L"P",
     .expected = L"PROGRA~1",
     .capacity = 9},
    {.what = "short form of capacity units",
     .path = L"P",
     .outcome = Outcome::ends_abnormally,
     .capacity = 8},
};

// GetShortPathNameW answering from `short_forms`, as the system does: the size needed with its
// terminator when asked for the size or given too little room, the length otherwise.
SeamHook<&SystemCalls::GetShortPathNameW>::Behaviour short_names(SecondCall second_call) {
  return [second_call](auto, LPCWSTR path, LPWSTR buffer, DWORD size) -> DWORD {
    auto found = short_forms.find(path);
    // A path without an entry fails as a missing file does, which the tested code must answer by
    // leaving the path as it was.
    if (found == short_forms.end()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    DWORD length = static_cast<DWORD>(found->second.size());
    if (buffer != nullptr && second_call == SecondCall::fails) {
      return 0;
    }
    if (buffer != nullptr && second_call == SecondCall::grows) {
      // One more than the size query reported, with nothing written. For C:\PROGRA~1 the query
      // gives 12 and this call 13, so a caller that trusts its first answer would use a buffer
      // that was never filled.
      return length + 2;
    }
    if (buffer == nullptr || length + 1 > size) {
      return length + 1;
    }
    wmemcpy(buffer, found->second.c_str(), length + 1);
    return length;
  };
}

// The counterpart of resolve_case for the short-name rows, with the same '#' guard past the
// capacity.
std::wstring shorten_case(const ShortenCase& row) {
  std::vector<wchar_t> buffer(row.capacity + guard_units, L'#');
  wcscpy(buffer.data(), row.path.c_str());
  shorten_directory_part(buffer.data(), row.capacity);
  EXPECT_TRUE(guard_intact(buffer, row.capacity)) << "written past the capacity";
  return std::wstring(buffer.data(), wcsnlen(buffer.data(), row.capacity));
}

}  // namespace

TALVEN_SCENARIO(shorten_case) {
  const ShortenCase& row = shorten_cases[std::stoul(arguments.at(0))];
  SeamHook<&SystemCalls::GetShortPathNameW> names(short_names(row.second_call));
  shorten_case(row);
  printf("returned");
  return 0;
}

TEST(ShortenDirectoryPart, ShortensTheDirectoryAndKeepsTheFileName) {
  for (size_t i = 0; i < std::size(shorten_cases); ++i) {
    const ShortenCase& row = shorten_cases[i];
    SCOPED_TRACE(row.what);
    if (row.outcome == Outcome::ends_abnormally) {
      ProcessResult result = run_scenario("shorten_case", {std::to_wstring(i)});
      expect_abnormal_end(result);
      continue;
    }
    // Made anew for each row, because the behaviour is fixed when the hook is built.
    SeamHook<&SystemCalls::GetShortPathNameW> names(short_names(row.second_call));
    EXPECT_EQ(shorten_case(row), row.expected);
  }
}

// ---- The own path ----

class ExecutablePath : public testing::Test {
 protected:
  void SetUp() override { executable_path_forget(); }
  void TearDown() override { executable_path_forget(); }
};

TEST_F(ExecutablePath, SecondRequestForAFormMakesNoSystemCall) {
  // Hooks without a behaviour only count and let the real calls through, so the paths below are
  // this program's real ones.
  SeamHook<&SystemCalls::GetModuleFileNameW> module;
  SeamHook<&SystemCalls::CreateFileW> open;
  SeamHook<&SystemCalls::GetProcAddress> lookup;
  SeamHook<&SystemCalls::GetShortPathNameW> names;
  auto system_calls = [&] {
    return module.calls() + open.calls() + lookup.calls() + names.calls();
  };

  const wchar_t* plain = get_executable_path(false);
  EXPECT_EQ(std::wstring(plain), self_path());
  EXPECT_EQ(module.calls(), 1);
  int before = system_calls();
  // Compares pointers, not texts: the second request must hand out the same cached buffer.
  EXPECT_EQ(get_executable_path(false), plain);
  EXPECT_EQ(system_calls(), before);

  const wchar_t* resolved = get_executable_path(true);
  // Each form has its own buffer, so asking for the resolved one must not overwrite a plain
  // pointer a caller still holds.
  EXPECT_NE(resolved, plain);
  // The resolved form asks for the module path itself and does not start from the cached plain
  // text, hence a second call.
  EXPECT_EQ(module.calls(), 2);
  EXPECT_EQ(open.calls(), 1);
  const std::wstring text = resolved;
  // Only the file name is compared, as resolving and shortening may change the folder. The test
  // program must therefore be built as paths_tests.exe.
  EXPECT_EQ(text.substr(text.rfind(L'\\')), L"\\paths_tests.exe");
  before = system_calls();
  EXPECT_EQ(get_executable_path(true), resolved);
  EXPECT_EQ(std::wstring(get_executable_path(true)), text);
  EXPECT_EQ(system_calls(), before);
}

TEST_F(ExecutablePath, PlainFormIsNeitherResolvedNorShortened) {
  SeamHook<&SystemCalls::GetModuleFileNameW> module([](auto, HMODULE, LPWSTR path, DWORD) {
    wcscpy(path, L"C:\\Program Files\\tool.exe");
    // The length of the path just copied, without its terminator: 17 units up to the last
    // backslash and 8 for tool.exe.
    return DWORD{25};
  });
  // Spells the file Tool.exe with a capital T, unlike the module path, so the result shows which
  // of the two sources it came from.
  ResolveCase final_form{.what = "", .final_path = L"\\\\?\\C:\\Program Files\\Tool.exe"};
  FinalPathSystem system(final_form);
  SeamHook<&SystemCalls::GetShortPathNameW> names(short_names(SecondCall::answers));

  EXPECT_EQ(std::wstring(get_executable_path(false)), L"C:\\Program Files\\tool.exe");
  EXPECT_EQ(system.opens(), 0);
  EXPECT_EQ(names.calls(), 0);
  EXPECT_EQ(std::wstring(get_executable_path(true)), L"C:\\PROGRA~1\\Tool.exe");
  // Asked again after the resolved form, to show that the plain text was not changed by it.
  EXPECT_EQ(std::wstring(get_executable_path(false)), L"C:\\Program Files\\tool.exe");
}

TALVEN_SCENARIO(no_module_path) {
  SeamHook<&SystemCalls::GetModuleFileNameW> module([](auto, HMODULE, LPWSTR path, DWORD) {
    path[0] = L'\0';
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return DWORD{0};
  });
  // The brackets make even an empty path visible, so empty output in the test means that no path
  // was handed out at all.
  printf("[%ls]", get_executable_path(false));
  return 0;
}

// A path the system cannot give is never used empty (it was cached and handed out as "" before).
TEST_F(ExecutablePath, NoModulePathEndsAbnormally) {
  ProcessResult result = run_scenario("no_module_path");
  expect_abnormal_end(result);
  EXPECT_EQ(result.out, "");
}

namespace {

// GetModuleFileNameW with a path of `length` units; from the cache's size on, the system reports
// the size and keeps what fits, terminated.
SeamHook<&SystemCalls::GetModuleFileNameW>::Behaviour module_path_of_length(DWORD length) {
  // Given room for 4097 units, a path of 4096 is kept whole and reported as 4096. A path of 4097
  // is cut to 4096 and reported as 4097, equal to the size, and that equality is the only sign of
  // the cut.
  return [length](auto, HMODULE, LPWSTR path, DWORD size) -> DWORD {
    DWORD kept = std::min(length, size - 1);
    wmemset(path, L'p', kept);
    path[kept] = L'\0';
    return std::min(length, size);
  };
}

}  // namespace

TALVEN_SCENARIO(module_path_of_length) {
  SeamHook<&SystemCalls::GetModuleFileNameW> module(
      module_path_of_length(std::stoul(arguments.at(0))));
  printf("%zu", wcslen(get_executable_path(false)));
  return 0;
}

// Covers both sides of the limit: 4096 units are returned whole, and one more must end the
// process, not give a shortened path.
TEST_F(ExecutablePath, PathFillingTheCacheEndsAbnormally) {
  {
    // The block ends this hook before the child is started. The child sets up its own and begins
    // with an empty cache.
    SeamHook<&SystemCalls::GetModuleFileNameW> module(module_path_of_length(4096));
    EXPECT_EQ(std::wstring(get_executable_path(false)), std::wstring(4096, L'p'));
  }
  ProcessResult result = run_scenario("module_path_of_length", {L"4097"});
  expect_abnormal_end(result);
}

// ---- Parent recognition, with real processes ----

namespace {

TALVEN_SCENARIO(parent_check) {
  printf("%s", parent_is_running_this_executable() ? "same" : "other");
  return 0;
}

// Stays alive long enough to be examined, yet ends by itself after two minutes if the test stops
// before terminating it.
TALVEN_SCENARIO(idle) {
  Sleep(120000);
  return 0;
}

// Starts `program` in scenario `scenario` without waiting; the caller ends it.
PROCESS_INFORMATION start(const std::wstring& program, const std::wstring& scenario) {
  // CreateProcessW may write to its command line, so the line is a local string passed through
  // data() and not a constant.
  std::wstring line = quote_arguments({program, L"--scenario=" + scenario});
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  EXPECT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process))
      << GetLastError();
  // The caller owns both handles, process and thread, and must close them.
  return process;
}

// Runs the check in a child whose parent variable holds the given text, or is unset for nullopt,
// and gives the word it printed. The child is this same program, so this process's id is one it
// should recognise.
std::string recognised_with(const std::optional<std::wstring>& parent) {
  ProcessOptions options;
  options.environment = {{wide_name(env_parent), parent}};
  ProcessResult result = run_scenario("parent_check", {}, options);
  EXPECT_EQ(result.exit_code, 0u);
  return result.out;
}

}  // namespace

TEST(ParentRecognition, OnlyALiveProcessOfThisExecutableNamedInDigits) {
  const std::wstring own = std::to_wstring(GetCurrentProcessId());

  // A copy of this very program under another folder: same bytes, same file name, other file.
  ScratchDirectory scratch;
  const std::wstring copy = scratch.path() + L"\\copy\\paths_tests.exe";
  create_directories(scratch.path() + L"\\copy");
  ASSERT_TRUE(CopyFileW(self_path().c_str(), copy.c_str(), /* fail if exists */ TRUE));
  // Must stay alive until all cases have run; otherwise "other" could mean that the process is
  // gone and not that its file is a different one.
  PROCESS_INFORMATION foreign = start(copy, L"idle");

  PROCESS_INFORMATION ended = start(self_path(), L"idle");
  TerminateProcess(ended.hProcess, 0);
  // Termination is asynchronous, so the wait makes sure the process has ended. An open handle
  // would keep the process object and its id in existence, so both handles are closed before the
  // cases use the id.
  WaitForSingleObject(ended.hProcess, INFINITE);
  CloseHandle(ended.hThread);
  CloseHandle(ended.hProcess);

  struct Case {
    const char* what;
    std::optional<std::wstring> parent;
    const char* expected;
  };
  // Only digits may name the parent, and leading zeros do no harm. The last row catches a parser
  // that drops high bits: for id 1234 the text is 4294968530, which is 1234 again when cut to 32
  // bits.
  const Case cases[] = {
      {"this test program", own, "same"},
      {"leading zeros", L"00" + own, "same"},
      {"a copy of this program elsewhere", std::to_wstring(foreign.dwProcessId), "other"},
      {"a process that has ended", std::to_wstring(ended.dwProcessId), "other"},
      {"unset", std::nullopt, "other"},
      {"empty", L"", "other"},
      {"plus sign", L"+" + own, "other"},
      {"leading blank", L" " + own, "other"},
      {"trailing blank", own + L" ", "other"},
      {"trailing letter", own + L"a", "other"},
      {"wraps to this program's id in 32 bits",
       std::to_wstring(uint64_t{GetCurrentProcessId()} + (uint64_t{1} << 32)), "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(recognised_with(c.parent), c.expected);
  }

  // The copy is ended and waited for before `scratch` goes out of scope, as Windows does not
  // delete the file of a running program.
  TerminateProcess(foreign.hProcess, 0);
  WaitForSingleObject(foreign.hProcess, INFINITE);
  CloseHandle(foreign.hThread);
  CloseHandle(foreign.hProcess);
}
