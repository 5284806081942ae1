// Path templates, first under a controlled system (the seam stands in for the temporary folder,
// the profile folders, the clock, the random source, the process id and the module path), then with
// the real calls, across a parent and a child process.
#include "paths/path_template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "environment_guard.h"
#include "files.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"
#include "state/process_state.h"

namespace {

constexpr DWORD example_pid = 812;
// (t / 10) mod 1000000 is 345; the final 7 is lost to the division, and {TIME} keeps all of t.
constexpr int64_t example_time = 133500000000003457;
// Ends in a backslash, as GetTempPathW results do; temp_text is the same folder as {TEMP} should
// give it, with that backslash dropped.
const wchar_t example_temp[] = L"C:\\Users\\user\\AppData\\Local\\Temp\\";
const std::wstring temp_text = L"C:\\Users\\user\\AppData\\Local\\Temp";
// The default template filled from the controlled values: process id 812, microseconds 000345 and
// the name made from the first random draw.
const std::wstring example_directory = temp_text + L"\\onefile_812_000345_IQHFT9HQGrI";

// The variables the expansion reads: the cached values, LOCALAPPDATA for {CACHE_DIR}, and TMP
// and TEMP, whose form {TEMP} checks (the seam stands in for the folder itself).
const char* const cache_variables[] = {env_parent,         env_random, env_time_us, env_start,
                                       env_local_app_data, env_tmp,    env_temp};

// The last two both return 0, but writes_then_fails first leaves text in the buffer, which must
// not show up in the output.
enum class TempCall { path, writes_nothing, writes_then_fails };
// With fails the call returns false and the output keeps what was expanded before the failing
// token. With ends_abnormally the call never returns, so such a row has no expected output and
// runs in a child process.
enum class Outcome { expands, fails, ends_abnormally };

struct Variable {
  const char* name;
  const wchar_t* value;
};

struct TemplateCase {
  const char* what = "";
  std::wstring path_template = {};
  Outcome outcome = Outcome::expands;
  std::wstring expected = {};  // the output, after true or false
  uint64_t capacity = 4096;
  const wchar_t* temp = example_temp;
  TempCall temp_call = TempCall::path;
  // The launcher's module path as the system reports it; nullptr: the system cannot give it.
  const wchar_t* module = L"C:\\app\\tool.exe";
  bool folders_fail = false;
  bool random_fails = false;  // the random source gives nothing
  int64_t time = example_time;
  std::vector<Variable> presets = {};  // set before the expansion; the other cache variables unset
  std::vector<Variable> published = {};  // expected afterwards, on top of the presets
};

const TemplateCase template_cases[] = {
    {.what = "empty template", .path_template = L"", .expected = L""},
    {.what = "TEMP without its trailing backslash",
     .path_template = L"{TEMP}",
     .expected = temp_text},
    {.what = "token names fold ASCII case",
     .path_template = L"{temp}|{Temp}|{pRoGrAm}",
     .expected = temp_text + L"|" + temp_text + L"|C:\\app\\tool.exe"},
    {.what = "PROGRAM keeps a trailing backslash",
     .path_template = L"{PROGRAM}",
     .expected = L"C:\\app\\",
     .module = L"C:\\app\\"},
    {.what = "PROGRAM_BASE drops .exe in any case",
     .path_template = L"{PROGRAM_BASE}",
     .expected = L"C:\\app\\Tool",
     .module = L"C:\\app\\Tool.EXE"},
    {.what = "PROGRAM_BASE without .exe",
     .path_template = L"{PROGRAM_BASE}",
     .expected = L"C:\\app\\tool",
     .module = L"C:\\app\\tool"},
    {.what = "PROGRAM_BASE of three units",
     .path_template = L"{PROGRAM_BASE}",
     .expected = L"exe",
     .module = L"exe"},
    {.what = "PROGRAM_BASE of exactly .exe",
     .path_template = L"[{PROGRAM_BASE}]",
     .expected = L"[]",
     .module = L".exe"},
    {.what = "PROGRAM_BASE looks only at the program name",
     .path_template = L"a.exe\\{PROGRAM_BASE}",
     .expected = L"a.exe\\exe",
     .module = L"exe"},
    {.what = "PROGRAM_DIR cuts at the last backslash",
     .path_template = L"{PROGRAM_DIR}",
     .expected = L"C:\\app"},
    {.what = "PROGRAM_DIR without a backslash",
     .path_template = L"{PROGRAM_DIR}",
     .expected = L"tool.exe",
     .module = L"tool.exe"},
    {.what = "PROGRAM_DIR ignores backslashes before the token",
     .path_template = L"a\\{PROGRAM_DIR}",
     .expected = L"a\\tool.exe",
     .module = L"tool.exe"},
    {.what = "PID unset: own id, nothing published", .path_template = L"{PID}", .expected = L"812"},
    {.what = "PID from TALVEN_ONEFILE_PARENT keeps leading zeros",
     .path_template = L"{PID}",
     .expected = L"0042",
     .presets = {{env_parent, L"0042"}}},
    {.what = "HOME", .path_template = L"{HOME}", .expected = L"C:\\Users\\user"},
    {.what = "CACHE_DIR without its trailing backslash",
     .path_template = L"{CACHE_DIR}",
     .expected = L"C:\\Users\\user\\AppData\\Local"},
    {.what = "CACHE_DIR from an absolute LOCALAPPDATA, without looking the folder up",
     .path_template = L"{CACHE_DIR}",
     .expected = L"D:\\Profiles\\u\\Local",
     .folders_fail = true,
     .presets = {{env_local_app_data, L"D:\\Profiles\\u\\Local\\"}}},
    {.what = "CACHE_DIR from a network LOCALAPPDATA",
     .path_template = L"{CACHE_DIR}\\x",
     .expected = L"\\\\server\\share\\Local\\x",
     .folders_fail = true,
     .presets = {{env_local_app_data, L"\\\\server\\share\\Local"}}},
    {.what = "CACHE_DIR looked up when LOCALAPPDATA is relative",
     .path_template = L"{CACHE_DIR}",
     .expected = L"C:\\Users\\user\\AppData\\Local",
     .presets = {{env_local_app_data, L"Local"}}},
    {.what = "CACHE_DIR looked up when LOCALAPPDATA is relative to a drive",
     .path_template = L"{CACHE_DIR}",
     .expected = L"C:\\Users\\user\\AppData\\Local",
     .presets = {{env_local_app_data, L"C:Local"}}},
    {.what = "HOME lookup fails",
     .path_template = L"a{HOME}b",
     .outcome = Outcome::fails,
     .expected = L"a",
     .folders_fail = true},
    {.what = "CACHE_DIR lookup fails",
     .path_template = L"a{CACHE_DIR}b",
     .outcome = Outcome::fails,
     .expected = L"a",
     .folders_fail = true},
    {.what = "RANDOM drawn and published",
     .path_template = L"{RANDOM}",
     .expected = L"IQHFT9HQGrI",
     .published = {{env_random, L"IQHFT9HQGrI"}}},
    {.what = "RANDOM without a random source",
     .path_template = L"a{RANDOM}b",
     .outcome = Outcome::fails,
     .expected = L"a",
     .random_fails = true},
    {.what = "a second RANDOM reads the published value back",
     .path_template = L"{RANDOM}_{RANDOM}",
     .expected = L"IQHFT9HQGrI_IQHFT9HQGrI",
     .published = {{env_random, L"IQHFT9HQGrI"}}},
    {.what = "RANDOM already published, whatever its text",
     .path_template = L"{RANDOM}",
     .expected = L"not base64 at all",
     .presets = {{env_random, L"not base64 at all"}}},
    {.what = "TIME_US padded to six digits and published",
     .path_template = L"{TIME_US}",
     .expected = L"000345",
     .published = {{env_time_us, L"000345"}}},
    {.what = "TIME_US at the end of a second",
     .path_template = L"{TIME_US}",
     .expected = L"999999",
     .time = 133500000009999990,
     .published = {{env_time_us, L"999999"}}},
    {.what = "TIME_US already published",
     .path_template = L"{TIME_US}",
     .expected = L"42",
     .presets = {{env_time_us, L"42"}}},
    {.what = "TIME is the whole count, published",
     .path_template = L"{TIME}",
     .expected = L"133500000000003457",
     .published = {{env_start, L"133500000000003457"}}},
    {.what = "TIME already published",
     .path_template = L"{TIME}",
     .expected = L"7",
     .presets = {{env_start, L"7"}}},
    {.what = "unlisted token",
     .path_template = L"a{NOSUCH}b",
     .outcome = Outcome::fails,
     .expected = L"a"},
    {.what = "blanks are not trimmed",
     .path_template = L"{ TEMP}",
     .outcome = Outcome::fails,
     .expected = L""},
    {.what = "no prefix matching",
     .path_template = L"{TEMPX}",
     .outcome = Outcome::fails,
     .expected = L""},
    {.what = "text before an unlisted token stays",
     .path_template = L"{TEMP}{NOSUCH}",
     .outcome = Outcome::fails,
     .expected = temp_text},
    {.what = "unclosed token is dropped", .path_template = L"abc{TEMP", .expected = L"abc"},
    {.what = "a second { starts the name again",
     .path_template = L"ab{cd{TEMP}",
     .expected = L"ab" + temp_text},
    {.what = "} with no token open is literal", .path_template = L"a}b}", .expected = L"a}b}"},
    {.what = "} after a token is literal",
     .path_template = L"{TEMP}}",
     .expected = temp_text + L"}"},
    {.what = "literal text of capacity - 1 units",
     .path_template = L"abcd",
     .expected = L"abcd",
     .capacity = 5},
    {.what = "literal text of capacity units",
     .path_template = L"abcd",
     .outcome = Outcome::fails,
     .expected = L"abc",
     .capacity = 4},
    {.what = "capacity 1 holds only the terminator",
     .path_template = L"a",
     .outcome = Outcome::fails,
     .expected = L"",
     .capacity = 1},
    {.what = "TEMP given the remaining capacity, fits",
     .path_template = L"ab{TEMP}",
     .expected = L"abC:\\T",
     .capacity = 8,
     .temp = L"C:\\T\\"},
    {.what = "TEMP does not fit: the expansion fails",
     .path_template = L"ab{TEMP}",
     .outcome = Outcome::fails,
     .expected = L"ab",
     .capacity = 7,
     .temp = L"C:\\T\\"},
    {.what = "TEMP writes nothing: the expansion fails before the root could be named",
     .path_template = L"x\\{TEMP}\\y",
     .outcome = Outcome::fails,
     .expected = L"x\\",
     .temp_call = TempCall::writes_nothing},
    {.what = "TEMP writes, then reports failure: nothing of it stays",
     .path_template = L"x\\{TEMP}",
     .outcome = Outcome::fails,
     .expected = L"x\\",
     .temp_call = TempCall::writes_then_fails},
    {.what = "default template without a temporary folder",
     .path_template = default_path_template,
     .outcome = Outcome::fails,
     .expected = L"",
     .temp_call = TempCall::writes_nothing},
    // The system resolves a relative TMP or TEMP against the current folder, existing or not.
    {.what = "TMP relative: the expansion fails",
     .path_template = L"x\\{TEMP}",
     .outcome = Outcome::fails,
     .expected = L"x\\",
     .presets = {{env_tmp, L"reltmp"}, {env_temp, L"C:\\T"}}},
    {.what = "TMP relative to a drive's current folder",
     .path_template = L"{TEMP}",
     .outcome = Outcome::fails,
     .presets = {{env_tmp, L"C:reltmp"}}},
    {.what = "TMP relative to the current drive's root",
     .path_template = L"{TEMP}",
     .outcome = Outcome::fails,
     .presets = {{env_tmp, L"\\reltmp"}}},
    {.what = "TEMP relative without TMP",
     .path_template = default_path_template,
     .outcome = Outcome::fails,
     .presets = {{env_temp, L".\\t"}}},
    {.what = "TMP absolute before a relative TEMP, which the system does not read",
     .path_template = L"{TEMP}",
     .expected = temp_text,
     .presets = {{env_tmp, L"C:\\T"}, {env_temp, L"t"}}},
    {.what = "TMP with forward slashes is absolute",
     .path_template = L"{TEMP}",
     .expected = temp_text,
     .presets = {{env_tmp, L"c:/t"}}},
    {.what = "TEMP on the network is absolute",
     .path_template = L"{TEMP}",
     .expected = temp_text,
     .presets = {{env_temp, L"\\\\server\\share"}}},
    {.what = "TEMP at a drive root",
     .path_template = L"{TEMP}",
     .expected = L"C:",
     .temp = L"C:\\"},
    {.what = "default template at a drive root",
     .path_template = default_path_template,
     .expected = L"C:\\onefile_812_000345_IQHFT9HQGrI",
     .temp = L"C:\\",
     .published = {{env_random, L"IQHFT9HQGrI"}, {env_time_us, L"000345"}}},
    {.what = "default template, parent role, random value published",
     .path_template = default_path_template,
     .expected = example_directory,
     .presets = {{env_parent, L"812"}, {env_random, L"IQHFT9HQGrI"}},
     .published = {{env_time_us, L"000345"}}},
    {.what = "default template, nothing published yet",
     .path_template = default_path_template,
     .expected = example_directory,
     .published = {{env_random, L"IQHFT9HQGrI"}, {env_time_us, L"000345"}}},
    {.what = "default template, everything inherited",
     .path_template = default_path_template,
     .expected = temp_text + L"\\onefile_4242_123456_abcdefghijk",
     .presets = {{env_parent, L"4242"}, {env_time_us, L"123456"}, {env_random, L"abcdefghijk"}}},
    {.what = "token value of capacity - 1 units",
     .path_template = L"{PROGRAM}",
     .expected = L"tool.exe",
     .capacity = 9,
     .module = L"tool.exe"},
    {.what = "token value of capacity units",
     .path_template = L"{PROGRAM}",
     .outcome = Outcome::ends_abnormally,
     .capacity = 8,
     .module = L"tool.exe"},
    {.what = "nested PROGRAM does not fit",
     .path_template = L"ab{PROGRAM_DIR}",
     .outcome = Outcome::ends_abnormally,
     .capacity = 10,
     .module = L"tool.exe"},
    {.what = "no module path",
     .path_template = L"{PROGRAM}",
     .outcome = Outcome::ends_abnormally,
     .module = nullptr},
    {.what = "no module path, nested",
     .path_template = L"{PROGRAM_BASE}",
     .outcome = Outcome::ends_abnormally,
     .module = nullptr},
    {.what = "PID from a parent value with a letter",
     .path_template = L"{PID}",
     .outcome = Outcome::ends_abnormally,
     .presets = {{env_parent, L"12a"}}},
    {.what = "PID from a parent value with a sign",
     .path_template = L"{PID}",
     .outcome = Outcome::ends_abnormally,
     .presets = {{env_parent, L"+42"}}},
    {.what = "own PID of capacity - 1 units",
     .path_template = L"{PID}",
     .expected = L"812",
     .capacity = 4},
    {.what = "own PID of capacity units",
     .path_template = L"{PID}",
     .outcome = Outcome::ends_abnormally,
     .capacity = 3},
    {.what = "published RANDOM does not fit",
     .path_template = L"{RANDOM}",
     .outcome = Outcome::ends_abnormally,
     .capacity = 11,
     .presets = {{env_random, L"abcdefghijk"}}},
    {.what = "drawn TIME_US does not fit",
     .path_template = L"{TIME_US}",
     .outcome = Outcome::ends_abnormally,
     .capacity = 6},
    {.what = "HOME does not fit",
     .path_template = L"{HOME}",
     .outcome = Outcome::ends_abnormally,
     .capacity = 13},
};

// The system as the rows describe it, for the life of the object; the cache variables and the
// program name are put back afterwards.
class ControlledSystem {
 public:
  explicit ControlledSystem(const TemplateCase& row)
      : guard_({wide_name(env_parent), wide_name(env_random), wide_name(env_time_us),
                wide_name(env_start), wide_name(env_local_app_data), wide_name(env_tmp),
                wide_name(env_temp)}),
        temp_path_([&row](auto, DWORD size, LPWSTR buffer) -> DWORD {
          if (row.temp_call == TempCall::writes_nothing) {
            return 0;
          }
          if (row.temp_call == TempCall::writes_then_fails) {
            wcsncpy(buffer, L"C:\\junk\\", size);
            return 0;
          }
          // As the system does: the text when it fits, else only the size it needs.
          DWORD length = static_cast<DWORD>(wcslen(row.temp));
          if (length + 1 > size) {
            return length + 1;
          }
          wmemcpy(buffer, row.temp, length + 1);
          return length;
        }),
        folders_([&row](auto, HWND, int csidl, HANDLE, DWORD, LPWSTR path) -> HRESULT {
          if (row.folders_fail) {
            return E_FAIL;
          }
          if (csidl == CSIDL_PROFILE) {
            wcscpy(path, L"C:\\Users\\user");
            return S_OK;
          }
          if (csidl == CSIDL_LOCAL_APPDATA) {
            wcscpy(path, L"C:\\Users\\user\\AppData\\Local\\");
            return S_OK;
          }
          return E_INVALIDARG;
        }),
        clock_([&row](auto, LPFILETIME time) {
          time->dwLowDateTime = static_cast<DWORD>(row.time);
          time->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(row.time) >> 32);
        }),
        // The first draw gives the bytes of IQHFT9HQGrI, every later one others.
        random_([this, &row](auto, BCRYPT_ALG_HANDLE, PUCHAR buffer, ULONG size,
                             ULONG flags) -> NTSTATUS {
          EXPECT_EQ(flags, static_cast<ULONG>(BCRYPT_USE_SYSTEM_PREFERRED_RNG));
          if (row.random_fails) {
            return static_cast<NTSTATUS>(0xC0000001);
          }
          const uint8_t first[8] = {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2};
          for (ULONG i = 0; i < size; ++i) {
            buffer[i] = draws_ == 0 && i < 8 ? first[i] : static_cast<uint8_t>(i + 1);
          }
          ++draws_;
          return 0;
        }),
        process_id_([](auto) -> DWORD { return example_pid; }),
        module_([module = row.module](auto real, HMODULE handle, LPWSTR path, DWORD size) -> DWORD {
          if (handle != nullptr) {
            return real(handle, path, size);
          }
          if (module == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
          }
          DWORD length = static_cast<DWORD>(wcslen(module));
          if (length >= size) {
            return 0;
          }
          wcscpy(path, module);
          return length;
        }) {
    for (const char* name : cache_variables) {
      SetEnvironmentVariableW(wide_name(name).c_str(), nullptr);
    }
    for (const Variable& preset : row.presets) {
      SetEnvironmentVariableW(wide_name(preset.name).c_str(), preset.value);
    }
    // {PROGRAM} is the module path, whatever the command line's first word says.
    argv_[0] = const_cast<wchar_t*>(L"typed-name");
    argv_[1] = nullptr;
    previous_argv_ = saved_argv;
    saved_argv = argv_;
    executable_path_forget();
  }
  ~ControlledSystem() {
    saved_argv = previous_argv_;
    executable_path_forget();
  }

 private:
  EnvironmentGuard guard_;
  int draws_ = 0;
  SeamHook<&SystemCalls::GetTempPathW> temp_path_;
  SeamHook<&SystemCalls::SHGetFolderPathW> folders_;
  SeamHook<&SystemCalls::GetSystemTimeAsFileTime> clock_;
  SeamHook<&SystemCalls::BCryptGenRandom> random_;
  SeamHook<&SystemCalls::GetCurrentProcessId> process_id_;
  SeamHook<&SystemCalls::GetModuleFileNameW> module_;
  wchar_t* argv_[2];
  wchar_t** previous_argv_;
};

// What one expansion did: its return value, its text up to the terminator or the capacity, and
// whether the units past the capacity kept their fill.
struct Expansion {
  bool result;
  std::wstring output;
  bool nothing_beyond_capacity;
};

// Runs the row's template into a buffer that is 16 units longer than the capacity it reports. The
// whole buffer starts as '#', so a write past the capacity changes the tail, and an empty output
// is seen as empty only if the expansion wrote a terminator at the start.
Expansion expand_case(const TemplateCase& row) {
  constexpr size_t guard_units = 16;
  std::vector<wchar_t> out(row.capacity + guard_units, L'#');
  bool result = expand_path_template(out.data(), row.path_template.c_str(), row.capacity);
  bool untouched = true;
  for (size_t i = row.capacity; i < out.size(); ++i) {
    untouched = untouched && out[i] == L'#';
  }
  // The bounded length keeps the read within the capacity even if no terminator was written; the
  // text would then come out too long and fail the comparison.
  return {result, std::wstring(out.data(), wcsnlen(out.data(), row.capacity)), untouched};
}

// Gives the value a cache variable should have after the expansion. The published list is searched
// after the presets, so it wins when both name the variable. A variable in neither list gives
// nullopt, meaning that it must still be unset.
std::optional<std::wstring> expected_variable(const TemplateCase& row, const char* name) {
  std::optional<std::wstring> value;
  for (const std::vector<Variable>* list : {&row.presets, &row.published}) {
    for (const Variable& variable : *list) {
      if (strcmp(variable.name, name) == 0) {
        value = variable.value;
      }
    }
  }
  return value;
}

}  // namespace

// Child side of ExpandsEveryCase for the rows that end the process. It sets up its own controlled
// system, because the hooks and the saved_argv of the parent do not carry over to another process.
// Reaching the printf means the expansion returned after all.
TALVEN_SCENARIO(template_case) {
  const TemplateCase& row = template_cases[std::stoul(arguments.at(0))];
  ControlledSystem system(row);
  Expansion expansion = expand_case(row);
  printf("returned %s", expansion.result ? "true" : "false");
  return 0;
}

TEST(PathTemplate, ExpandsEveryCase) {
  for (size_t i = 0; i < std::size(template_cases); ++i) {
    const TemplateCase& row = template_cases[i];
    SCOPED_TRACE(row.what);
    // An abnormal end would take the whole test run down with it, so these rows run in a child and
    // are judged by how that child ended.
    if (row.outcome == Outcome::ends_abnormally) {
      ProcessResult result = run_scenario("template_case", {std::to_wstring(i)});
      expect_abnormal_end(result);
      continue;
    }
    ControlledSystem system(row);
    Expansion expansion = expand_case(row);
    EXPECT_EQ(expansion.result, row.outcome == Outcome::expands);
    EXPECT_EQ(expansion.output, row.expected);
    EXPECT_TRUE(expansion.nothing_beyond_capacity);
    // Read while the controlled system is still alive, since its guard puts the earlier values
    // back on destruction. This is also what shows that {PID} publishes nothing and that presets
    // are left alone.
    for (const char* name : cache_variables) {
      EXPECT_EQ(read_variable(wide_name(name)), expected_variable(row, name)) << name;
    }
  }
}

// Token names longer than the 1024-unit name buffer. A name collected past the buffer would
// corrupt the stack (far enough, run off its end), so each runs in a fresh process.
TALVEN_SCENARIO(long_token_name) {
  // With arguments 5000 and "}b" this is "a{", 5000 times T, then "}b". The output needs only 16
  // units because the long name itself is never copied into it.
  const std::wstring path_template =
      L"a{" + std::wstring(std::stoul(arguments.at(0)), L'T') + arguments.at(1);
  wchar_t out[16];
  bool result = expand_path_template(out, path_template.c_str(), 16);
  printf("%s %s", result ? "true" : "false", narrow(out).c_str());
  return 0;
}

// A name of 1023 units and its terminator fill the buffer exactly, and 1024 is the first length
// that does not fit. All of the closed names must return false and keep the "a" before the token.
// In the last case the second "{" drops the 5000 units collected so far, so only {PID} is
// expanded.
TEST(PathTemplate, LongTokenNamesAreUnlistedAndStayInTheirBuffer) {
  struct Case {
    const wchar_t* name_units;
    const wchar_t* after_name;
    const char* out;
  };
  const Case cases[] = {
      {L"1023", L"}b", "false a"},  // the longest name the buffer holds
      {L"1024", L"}b", "false a"},
      {L"5000", L"}b", "false a"},
      {L"4194304", L"}b", "false a"},
      {L"5000", L"{PID}", "true a0042"},  // a new "{" starts a fresh name
  };
  ProcessOptions options;
  // Fixes the text of {PID} as 0042, since the child's own process id could not be known here.
  options.environment = {{wide_name(env_parent), L"0042"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.name_units) + " units, then " + narrow(c.after_name));
    ProcessResult result = run_scenario("long_token_name", {c.name_units, c.after_name}, options);
    // The exit code matters as much as the text: it shows that the child finished normally after
    // printing.
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, c.out);
  }
}

// Eight bytes are 64 bits: ten characters of six bits and four bits over, which are filled up with
// two zero bits. All bits set therefore gives ten underscores (63) and then 111100, which is 60 or
// "8". A last byte of 0x01 leaves 0001, filled to 000100, which is 4 or "E".
TEST(PathTemplate, RandomNamesFromKnownBytes) {
  struct Bytes {
    uint8_t bytes[8];
    const wchar_t* name;
  };
  // Worked out by hand in the URL-safe alphabet: the last character carries the final four bits.
  const Bytes cases[] = {
      {{0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2}, L"IQHFT9HQGrI"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, L"AAAAAAAAAAA"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, L"__________8"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, L"AAAAAAAAAAE"},
      {{0xFB, 0xEF, 0xBE, 0x00, 0x00, 0x00, 0x00, 0x00}, L"----AAAAAAA"},
  };
  for (const Bytes& c : cases) {
    // Eleven characters and the terminator.
    wchar_t name[12];
    random_name_from_bytes(c.bytes, name);
    EXPECT_STREQ(name, c.name);
    // Ties the two functions together: each name that is made must also pass the check.
    EXPECT_TRUE(is_random_name(name)) << narrow(name);
  }
}

// Covers one unit too few and one too many, the characters "+", "/" and "=" of ordinary base64,
// path separators and a blank. The accented letter is there because a locale-aware letter test
// could accept it, while the alphabet is ASCII only.
TEST(PathTemplate, OnlyElevenUnitsOfTheAlphabetAreARandomName) {
  for (const wchar_t* text :
       {L"", L"IQHFT9HQGr", L"IQHFT9HQGrIx", L"IQHFT9HQGr+", L"IQHFT9HQGr/", L"IQHFT9HQGr=",
        L"..\\..\\evil", L"IQHFT9HQG I", L"IQHFT9HQGr\u00e9"}) {
    EXPECT_FALSE(is_random_name(text)) << narrow(text);
  }
}

// A value that is computed is in the environment before it is in the output.
TEST(PathTemplate, PublishesBeforeAppending) {
  for (const char* variable : {env_random, env_time_us, env_start}) {
    SCOPED_TRACE(variable);
    // These compare pointers, not text, which works because the loop takes its values from the
    // same constants.
    const std::wstring token = variable == env_random    ? L"{RANDOM}"
                               : variable == env_time_us ? L"{TIME_US}"
                                                         : L"{TIME}";
    // Declared before the controlled system, whose hooks refer to it until they are destroyed.
    TemplateCase row{.what = "", .path_template = L"a" + token};
    ControlledSystem system(row);
    wchar_t out[64];
    std::optional<std::wstring> output_when_published;
    // Takes a snapshot of the output at the moment the variable is set, then forwards to the real
    // call so that the variable really changes. If the value were appended first, the snapshot
    // would hold more than the "a" expected below.
    SeamHook<&SystemCalls::SetEnvironmentVariableW> publish(
        [&](auto real, LPCWSTR name, LPCWSTR value) {
          if (wide_name(variable) == name) {
            // Reading here relies on the text so far being terminated already, because the buffer
            // starts uninitialised.
            output_when_published = std::wstring(out, wcsnlen(out, 64));
          }
          return real(name, value);
        });
    EXPECT_TRUE(expand_path_template(out, row.path_template.c_str(), 64));
    EXPECT_EQ(output_when_published, std::wstring(L"a"));
    // One token must lead to one publication.
    EXPECT_EQ(publish.calls(), 1);
  }
}

// Runs the two steps in the order the parent test uses them, both on the global
// extraction_directory, and prints the result so that the parent can compare the directories.
TALVEN_SCENARIO(default_directory) {
  bool expanded =
      expand_path_template(extraction_directory, default_path_template, wide_path_capacity);
  make_absolute_path();
  printf("%s %s", expanded ? "expanded" : "failed", narrow(extraction_directory).c_str());
  return 0;
}

// The real temporary folder, clock, counter and id: a child that inherits what the parent
// published finds the parent's directory although its own id, clock and seed differ.
TEST(DefaultTemplate, ChildInheritingTheVariablesFindsTheSameDirectory) {
  // Remembers all four variables, as the test changes them for the whole process.
  EnvironmentGuard guard(
      {wide_name(env_parent), wide_name(env_random), wide_name(env_time_us), wide_name(env_start)});
  // What the parent role does before its expansion.
  env_unset(env_start);
  env_unset(env_time_us);
  env_unset(env_random);
  // The parent's id is published so that a child puts this id, not its own, into the directory
  // name.
  const std::string pid = std::to_string(GetCurrentProcessId());
  SetEnvironmentVariableW(wide_name(env_parent).c_str(), widen(pid).c_str());

  ASSERT_TRUE(
      expand_path_template(extraction_directory, default_path_template, wide_path_capacity));
  make_absolute_path();
  // Copied out before the global buffer is emptied, so that later tests in this process do not
  // find a left-over path.
  const std::string directory = narrow(extraction_directory);
  extraction_directory[0] = L'\0';

  // MAX_PATH + 1 is the longest result GetTempPathW can give.
  wchar_t temp[MAX_PATH + 1];
  // Both arguments are evaluated before the string is built, so the buffer is already filled when
  // its text is copied. A failing call returns 0 and gives an empty string.
  std::wstring temp_folder(temp, GetTempPathW(MAX_PATH + 1, temp));
  // Brings the folder to the form {TEMP} gives, without a trailing backslash; otherwise the prefix
  // below would contain two in a row.
  while (!temp_folder.empty() && temp_folder.back() == L'\\') {
    temp_folder.pop_back();
  }
  const std::string prefix = narrow(temp_folder) + "\\onefile_" + pid + "_";
  // Searching backwards from position 0 can only match at the start, so this asks whether the
  // directory begins with the prefix.
  ASSERT_EQ(directory.rfind(prefix, 0), 0u) << directory;
  // After the prefix come the six digits of {TIME_US}, an underscore and the eleven characters of
  // {RANDOM}, with nothing behind them.
  EXPECT_TRUE(
      std::regex_match(directory.substr(prefix.size()), std::regex("[0-9]{6}_[A-Za-z0-9_-]{11}")))
      << directory;

  // The child gets the parent id, time and random value through the environment, so it must print
  // the same path, character for character.
  ProcessResult child = run_scenario("default_directory");
  EXPECT_EQ(child.exit_code, 0u);
  EXPECT_EQ(child.out, "expanded " + directory);

  // Without the published values the child draws its own: the inheritance is what matters.
  ProcessOptions own_draw;
  // Only the random and time values are taken away. The parent id is still inherited, which is why
  // the prefix still matches below while the whole path differs.
  own_draw.environment = {{wide_name(env_random), std::nullopt},
                          {wide_name(env_time_us), std::nullopt}};
  ProcessResult drawn = run_scenario("default_directory", {}, own_draw);
  EXPECT_EQ(drawn.exit_code, 0u);
  EXPECT_EQ(drawn.out.rfind("expanded " + prefix, 0), 0u) << drawn.out;
  EXPECT_NE(drawn.out, child.out);
}

TEST(MakeAbsolutePath, KeepsAnAbsolutePathAndGivesARootedOneTheCurrentDrive) {
  wchar_t current[MAX_PATH + 1];
  // A result of 0 means failure, and more than two units are needed before the first two can be
  // taken as the drive, such as "C:".
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, current), 2u);
  const std::wstring drive(current, 2);
  struct Case {
    std::wstring path;
    std::wstring absolute;
  };
  // The first path already has a drive and stays as it is. The second starts with a single
  // backslash, so it is rooted but has no drive, and takes the one of the current directory.
  const Case cases[] = {
      {example_directory, example_directory},
      {L"\\onefile_812_000345_IQHFT9HQGrI", drive + L"\\onefile_812_000345_IQHFT9HQGrI"}};
  for (const Case& c : cases) {
    // make_absolute_path has no parameters: it reads the global buffer and replaces its content in
    // place.
    wcscpy(extraction_directory, c.path.c_str());
    make_absolute_path();
    EXPECT_EQ(std::wstring(extraction_directory), c.absolute);
  }
  extraction_directory[0] = L'\0';
}

namespace {

// GetFullPathNameW reporting `length`, having written min(length, 4095) units when it reports
// success.
SeamHook<&SystemCalls::GetFullPathNameW>::Behaviour full_path_of_length(DWORD length) {
  return [length](auto, LPCWSTR, DWORD size, LPWSTR buffer, LPWSTR*) -> DWORD {
    // Leaves one unit for the terminator, so the write stays within the buffer whatever length is
    // reported. A length of 0 writes only the terminator and returns 0, which is how
    // GetFullPathNameW reports failure.
    DWORD written = std::min<DWORD>(length, size - 1);
    wmemset(buffer, L'a', written);
    buffer[written] = L'\0';
    return length;
  };
}

}  // namespace

// Child side of the test below; "returned" is printed only if make_absolute_path accepts the
// reported length.
TALVEN_SCENARIO(absolute_path_of_length) {
  SeamHook<&SystemCalls::GetFullPathNameW> full_path(
      full_path_of_length(std::stoul(arguments.at(0))));
  make_absolute_path();
  printf("returned");
  return 0;
}

TEST(MakeAbsolutePath, EndsAbnormallyOnFailureOrAPathThatDoesNotFit) {
  {
    // The longest result that is accepted: 4095 units and a terminator. The inner block removes
    // this hook before the children are started.
    SeamHook<&SystemCalls::GetFullPathNameW> full_path(full_path_of_length(4095));
    // The text does not matter, since the hook ignores the path it is given.
    wcscpy(extraction_directory, L"x");
    make_absolute_path();
    EXPECT_EQ(std::wstring(extraction_directory), std::wstring(4095, L'a'));
    extraction_directory[0] = L'\0';
  }
  // One case is the failure value and the other is one unit more than the longest accepted length.
  // Both end the process, so each gets a child of its own.
  for (const wchar_t* length : {L"0", L"4096"}) {
    ProcessResult result = run_scenario("absolute_path_of_length", {length});
    SCOPED_TRACE(narrow(length));
    expect_abnormal_end(result);
  }
}
