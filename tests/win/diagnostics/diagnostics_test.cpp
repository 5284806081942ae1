// Every way a failure ends the process, as a real process: the line, its stream, CR LF, the exit
// code, and nothing on the other stream; then the same failures in a process that has no standard
// handles at all.
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "platform/wine.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"

namespace {

// Stands in for the system's message table: the text for one code, in US English only, as
// FormatMessageA hands it out when asked to allocate the buffer. Any other request finds no text.
[[noreturn]] void with_system_text(uint32_t code, const char* text, void (*raise)()) {
  SeamHook<&SystemCalls::FormatMessageA> hook([text, code](auto, DWORD flags, LPCVOID source,
                                                           DWORD id, DWORD language, LPSTR buffer,
                                                           DWORD size, va_list*) -> DWORD {
    const DWORD expected_flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (flags != expected_flags || source != nullptr || id != code || language != 1033 ||
        size != 0) {
      SetLastError(ERROR_MR_MID_NOT_FOUND);
      return 0;
    }
    // The caller owns the buffer and may write to it, as it may to one from LocalAlloc.
    size_t length = strlen(text);
    char* copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, length + 1));
    memcpy(copy, text, length + 1);
    *reinterpret_cast<char**>(buffer) = copy;
    return static_cast<DWORD>(length);
  });
  raise();
  abort();
}

// The failing message is a literal of the table; a capture-less lambda cannot hold it.
const char* failing_message = nullptr;
uint32_t failing_code = 0;

[[noreturn]] void fail_with_system_text(const char* message, uint32_t code, const char* text) {
  failing_message = message;
  failing_code = code;
  with_system_text(code, text, [] { fatal_system_error(failing_message, failing_code); });
}

void say_exit_handler_ran() { fputs("exit-time handler ran\n", stdout); }

std::string repeated(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += text;
  }
  return out;
}

// A path of 4095 units, the most a path buffer holds: a drive, then a three-byte UTF-8
// character repeated.
const std::wstring& longest_path() {
  static const std::wstring path = L"C:\\" + std::wstring(4092, L'\u65e5');
  return path;
}

struct Failure {
  std::string name;
  void (*raise)();
  std::string out;  // exactly what standard output receives
  std::string err;  // exactly what standard error receives
  uint32_t exit_code;
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

const std::vector<Failure>& failures() {
  static const std::vector<Failure> table = {
      // Plain messages: standard output.
      {"no_payload_header", [] { fatal_error(msg_no_payload_header); },
       "Error, couldn't find attached data header.\r\n", "", 2},
      {"out_of_memory", [] { fatal_error(msg_out_of_memory); },
       "Error, couldn't allocate memory.\r\n", "", 2},
      {"decode_failed", [] { fatal_error(msg_decode_failed); },
       "Error, couldn't decode attached data.\r\n", "", 2},
      {"signal_handler", [] { fatal_error(msg_signal_handler); },
       "Error, failed to register signal handler.\r\n", "", 2},
      {"entry_point_missing", [] { fatal_error(msg_entry_point_missing); },
       "Error, DLL entry point not found.\r\n", "", 2},
      {"bad_entry_name", [] { fatal_error(msg_bad_entry_name); },
       "Error, attached data holds a file name that is not a plain relative path.\r\n", "", 2},

      // Messages with a system code: standard error, the system's text without its line ends.
      {"unpack_failed",
       [] { fail_with_system_text(msg_unpack_failed, 5, "Access is denied.\r\n"); }, "",
       "Error, couldn't unpack file to target path. ([Error 5] Access is denied.)\r\n", 2},
      {"load_dll_failed",
       [] {
         fail_with_system_text(msg_load_dll_failed, 193,
                               "%1 is not a valid Win32 application.\r\n");
       },
       "", "Error, load DLL. ([Error 193] %1 is not a valid Win32 application.)\r\n", 2},
      {"launch_failed",
       [] {
         fail_with_system_text(msg_launch_failed, 2,
                               "The system cannot find the file specified.\r\n");
       },
       "",
       "Error, couldn't launch child ([Error 2] The system cannot find the file specified.)\r\n",
       2},
      {"system_text_ends_in_many_line_ends",
       [] { fail_with_system_text(msg_load_dll_failed, 5, "Access is denied.\r\n\r\n\n\r"); }, "",
       "Error, load DLL. ([Error 5] Access is denied.)\r\n", 2},
      {"system_text_only_line_ends",
       [] { fail_with_system_text(msg_load_dll_failed, 5, "\r\n\r\n"); }, "",
       "Error, load DLL. ([Error 5] )\r\n", 2},
      // Only the line ends at the end go; one inside stays (and text mode adds its CR before LF).
      {"system_text_with_inner_line_end",
       [] { fail_with_system_text(msg_load_dll_failed, 5, "First line.\r\nSecond line.\r\n"); }, "",
       "Error, load DLL. ([Error 5] First line.\r\r\nSecond line.)\r\n", 2},
      {"system_text_without_line_end",
       [] { fail_with_system_text(msg_load_dll_failed, 5, "Denied."); }, "",
       "Error, load DLL. ([Error 5] Denied.)\r\n", 2},
      // Codes are printed as signed 32-bit numbers.
      {"code_2_to_the_31_less_1",
       [] { fail_with_system_text(msg_load_dll_failed, 0x7FFFFFFF, "Text.\r\n"); }, "",
       "Error, load DLL. ([Error 2147483647] Text.)\r\n", 2},
      {"code_2_to_the_31",
       [] { fail_with_system_text(msg_load_dll_failed, 0x80000000, "Text.\r\n"); }, "",
       "Error, load DLL. ([Error -2147483648] Text.)\r\n", 2},
      {"code_hresult",
       [] { fail_with_system_text(msg_load_dll_failed, 0x80070005, "Access is denied.\r\n"); }, "",
       "Error, load DLL. ([Error -2147024891] Access is denied.)\r\n", 2},
      {"code_all_ones", [] { fail_with_system_text(msg_load_dll_failed, 0xFFFFFFFF, "Text.\r\n"); },
       "", "Error, load DLL. ([Error -1] Text.)\r\n", 2},
      // The customer bit: no system has a text for this code.
      {"no_system_text", [] { fatal_system_error(msg_load_dll_failed, 0x20000001); }, "",
       "Error, load DLL. ([Error 536870913] no system text for this code)\r\n", 2},

      // Paths: the whole path between single quotes, as UTF-8.
      {"open_failed",
       [] { fatal_open_failed(L"C:\\Users\\me\\Temp\\onefile_8_1_x\\lib\\app.dll"); }, "",
       "Error, failed to open 'C:\\Users\\me\\Temp\\onefile_8_1_x\\lib\\app.dll' for writing.\r\n",
       2},
      {"open_failed_quotes_and_blanks",
       [] { fatal_open_failed(L"C:\\a 'quoted' dir\\%s %ls.txt"); }, "",
       "Error, failed to open 'C:\\a 'quoted' dir\\%s %ls.txt' for writing.\r\n", 2},
      {"open_failed_non_ascii",
       [] { fatal_open_failed(L"C:\\caf\u00e9\\\u65e5\u672c\\\U0001F600.txt"); }, "",
       "Error, failed to open 'C:\\caf\xc3\xa9\\\xe6\x97\xa5\xe6\x9c\xac\\\xf0\x9f\x98\x80.txt' "
       "for writing.\r\n",
       2},
      // A name is opaque UTF-16: half a surrogate pair has no UTF-8 form and shows as U+FFFD,
      // and the rest of the line still follows.
      {"open_failed_lone_surrogate", [] { fatal_open_failed(L"C:\\x\xD800y\\z.txt"); }, "",
       "Error, failed to open 'C:\\x\xef\xbf\xbdy\\z.txt' for writing.\r\n", 2},
      {"open_failed_longest_path", [] { fatal_open_failed(longest_path().c_str()); }, "",
       "Error, failed to open 'C:\\" + repeated("\xe6\x97\xa5", 4092) + "' for writing.\r\n", 2},

      {"expand_failed", [] { fatal_expand_failed(L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"); },
       "", "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\r\n",
       2},

      // The abnormal ends: no exit-time handler runs, and the exit code is not 2.
      {"abnormal_end",
       [] {
         atexit(say_exit_handler_ran);
         abnormal_end();
       },
       "", "", static_cast<uint32_t>(abnormal_end_exit_code)},
  };
  return table;
}

// Arguments: the failure's name, then "--without-standard-handles" when the test started it so.
TALVEN_SCENARIO(raise_failure) {
  if (arguments.size() > 1 && arguments[1] == L"--without-standard-handles" &&
      (GetStdHandle(STD_OUTPUT_HANDLE) != nullptr || GetStdHandle(STD_ERROR_HANDLE) != nullptr)) {
    return 98;  // the case would not test what it claims
  }
  std::string name(arguments.at(0).begin(), arguments.at(0).end());
  for (const Failure& failure : failures()) {
    if (failure.name == name) {
      failure.raise();
    }
  }
  fprintf(stderr, "no failure named %s, or it returned\n", name.c_str());
  return 99;
}

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

class Failures : public testing::TestWithParam<Failure> {};

TEST_P(Failures, WriteTheirLineOnTheirStreamAndEndWithTheirExitCode) {
  const Failure& failure = GetParam();
  ProcessResult result = run_scenario("raise_failure", {wide(failure.name)});
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, failure.exit_code);
  EXPECT_EQ(result.out, failure.out);
  EXPECT_EQ(result.err, failure.err);
}

// Started with all three standard handles null, as a launcher started from the desktop has them:
// what it writes is lost, and the exit code stays the same.
TEST_P(Failures, EndWithTheSameExitCodeWithoutStandardHandles) {
  ProcessOptions options;
  options.no_standard_handles = true;
  ProcessResult result = run_scenario(
      "raise_failure", {wide(GetParam().name), L"--without-standard-handles"}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
}

INSTANTIATE_TEST_SUITE_P(Table, Failures, testing::ValuesIn(failures()),
                         [](const testing::TestParamInfo<Failure>& info) {
                           return info.param.name;
                         });

// Unbuffered, so that it shows where it ran relative to the failure's own (flushed) message.
void cleanup_that_says_so() {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "cleanup ran\n", 12, &written, nullptr);
  // A failure inside the cleanup ends the process without running the cleanup again.
  if (getenv("TALVEN_TEST_FAIL_IN_CLEANUP") != nullptr) {
    fatal_error(msg_out_of_memory);
  }
}

// Arguments: which failure; "armed", "disarmed" or "failing" for the cleanup.
TALVEN_SCENARIO(failure_with_cleanup) {
  const std::wstring& mode = arguments.at(1);
  arm_failure_cleanup(cleanup_that_says_so);
  if (mode == L"disarmed") {
    arm_failure_cleanup(nullptr);
  } else if (mode == L"failing") {
    _putenv("TALVEN_TEST_FAIL_IN_CLEANUP=1");
  }
  const std::wstring& which = arguments.at(0);
  if (which == L"error") {
    fatal_error(msg_decode_failed);
  } else if (which == L"system") {
    fatal_system_error(msg_unpack_failed, ERROR_DISK_FULL);
  } else if (which == L"open") {
    fatal_open_failed(L"C:\\x");
  } else if (which == L"expand") {
    fatal_expand_failed(L"{TEMP}");
  } else {
    abnormal_end();
  }
}

TEST(FailureCleanup, RunsOnceAfterTheMessageOfEveryFailure) {
  const std::string system_line = "Error, couldn't unpack file to target path. ([Error 112] ";
  struct Case {
    const wchar_t* which;
    const wchar_t* mode;
    std::string out;
    std::string err_start;
    uint32_t exit_code;
  };
  const uint32_t abnormal = abnormal_end_exit_code;
  const Case cases[] = {
      {L"error", L"armed", "Error, couldn't decode attached data.\r\ncleanup ran\n", "", 2},
      {L"system", L"armed", "cleanup ran\n", system_line, 2},
      {L"open", L"armed", "cleanup ran\n", "Error, failed to open 'C:\\x' for writing.", 2},
      {L"expand", L"armed", "cleanup ran\n", "Error, couldn't runtime expand spec", 2},
      {L"abnormal", L"armed", "cleanup ran\n", "", abnormal},
      {L"system", L"disarmed", "", system_line, 2},
      {L"abnormal", L"disarmed", "", "", abnormal},
      {L"system", L"failing", "cleanup ran\nError, couldn't allocate memory.\r\n", system_line, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.which) + " " + narrow(c.mode));
    ProcessResult result = run_scenario("failure_with_cleanup", {c.which, c.mode});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start);
    EXPECT_EQ(result.err.empty(), c.err_start.empty()) << result.err;
  }
}

TALVEN_SCENARIO(real_system_text) { fatal_system_error(msg_load_dll_failed, ERROR_ACCESS_DENIED); }

// The table above stands in for the system's texts; this is the system's own, which ends in CR LF.
TEST(FatalSystemError, ShowsTheSystemsOwnTextWithoutItsLineEnd) {
  ProcessResult result = run_scenario("real_system_text");
  EXPECT_EQ(result.exit_code, 2u);
  EXPECT_EQ(result.out, "");
  const std::string before = "Error, load DLL. ([Error 5] ";
  const std::string after = ")\r\n";
  ASSERT_GT(result.err.size(), before.size() + after.size()) << result.err;
  EXPECT_EQ(result.err.substr(0, before.size()), before);
  EXPECT_EQ(result.err.substr(result.err.size() - after.size()), after);
  std::string text =
      result.err.substr(before.size(), result.err.size() - before.size() - after.size());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

// The load failure naming a module: the application's own, or one that another imports.
struct LoadCase {
  const wchar_t* module;
  const wchar_t* importer;
  LoadProblem problem;
  uint32_t code;
  std::string expected;  // on standard error
};

const LoadCase load_cases[] = {
    {L"app.dll", nullptr, LoadProblem::not_x86_64, 193,
     "Error, load DLL. 'app.dll' is not an x86-64 DLL. ([Error 193] Text.)\r\n"},
    {L"app.dll", nullptr, LoadProblem::not_found, 126,
     "Error, load DLL. 'app.dll' is not in the application's folder. ([Error 126] Text.)\r\n"},
    {L"z\u00fcrich.dll", L"app.dll", LoadProblem::not_found, 126,
     "Error, load DLL. 'z\xc3\xbcrich.dll' (imported by 'app.dll') is neither in the "
     "application's folder nor on the system. ([Error 126] Text.)\r\n"},
    {L"old.dll", L"app.dll", LoadProblem::not_x86_64, 193,
     "Error, load DLL. 'old.dll' (imported by 'app.dll') is not an x86-64 DLL. ([Error 193] "
     "Text.)\r\n"},
};

const LoadCase* failing_load = nullptr;

TALVEN_SCENARIO(load_failure) {
  failing_load = &load_cases[std::stoul(arguments.at(0))];
  with_system_text(failing_load->code, "Text.\r\n", [] {
    fatal_load_failed(failing_load->module, failing_load->importer, failing_load->problem,
                      failing_load->code);
  });
}

TEST(FatalLoadFailed, NamesTheModuleAndWhatIsWrongWithIt) {
  for (size_t i = 0; i < std::size(load_cases); ++i) {
    SCOPED_TRACE(load_cases[i].expected);
    ProcessResult result = run_scenario("load_failure", {std::to_wstring(i)});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, load_cases[i].expected);
  }
}

// The box: in a scenario that stands in for the image's subsystem, the standard handles, the
// display, the window station and the box itself, which prints its title and text.
struct BoxCase {
  const char* name;
  bool gui;
  bool output_somewhere;
  bool error_somewhere;
  bool display;
  bool station_visible;
  bool box;  // whether the box is shown
};

const BoxCase box_cases[] = {
    {"GUI launcher, both streams lead nowhere", true, false, false, true, true, true},
    {"console launcher", false, false, false, true, true, false},
    {"standard output leads somewhere", true, true, false, true, true, false},
    {"standard error leads somewhere", true, false, true, true, true, false},
    // Off only under wine, where a box without a display hangs.
    {"no display", true, false, false, false, true, !running_under_wine()},
    {"a window station no one sees", true, false, false, true, false, false},
};

// Only the header fields the decision reads.
struct FakeImage {
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS64 nt;
};

TALVEN_SCENARIO(failure_box) {
  const BoxCase& c = box_cases[std::stoul(arguments.at(0))];
  static FakeImage image = {};
  image.dos.e_lfanew = offsetof(FakeImage, nt);
  image.nt.OptionalHeader.Subsystem =
      c.gui ? IMAGE_SUBSYSTEM_WINDOWS_GUI : IMAGE_SUBSYSTEM_WINDOWS_CUI;
  SeamHook<&SystemCalls::GetModuleHandleA> module([](auto real, LPCSTR name) {
    return name == nullptr ? reinterpret_cast<HMODULE>(&image) : real(name);
  });
  SeamHook<&SystemCalls::GetStdHandle> handles([&c](auto real, DWORD which) {
    bool somewhere = which == STD_OUTPUT_HANDLE ? c.output_somewhere : c.error_somewhere;
    return somewhere ? real(which) : nullptr;
  });
  SeamHook<&SystemCalls::GetEnvironmentVariableW> variables(
      [&c](auto real, LPCWSTR name, LPWSTR value, DWORD size) -> DWORD {
        if (wcscmp(name, L"DISPLAY") == 0 || wcscmp(name, L"WAYLAND_DISPLAY") == 0) {
          if (c.display && wcscmp(name, L"DISPLAY") == 0 && size >= 2) {
            wcscpy(value, L":");
            return 1;
          }
          SetLastError(ERROR_ENVVAR_NOT_FOUND);
          return 0;
        }
        return real(name, value, size);
      });
  SeamHook<&SystemCalls::GetProcessWindowStation> station(
      [](auto) { return reinterpret_cast<HWINSTA>(1); });
  SeamHook<&SystemCalls::GetUserObjectInformationW> flags(
      [&c](auto, HANDLE, int index, PVOID information, DWORD size, LPDWORD) -> BOOL {
        if (index != UOI_FLAGS || size != sizeof(USEROBJECTFLAGS)) {
          return FALSE;
        }
        static_cast<USEROBJECTFLAGS*>(information)->dwFlags = c.station_visible ? WSF_VISIBLE : 0;
        return TRUE;
      });
  SeamHook<&SystemCalls::MessageBoxW> box([](auto, HWND, LPCWSTR text, LPCWSTR title, UINT type) {
    printf("box [%s] %s (%s)\n", narrow(title).c_str(), narrow(text).c_str(),
           type == (MB_OK | MB_ICONERROR) ? "error" : "other type");
    fflush(stdout);
    return IDOK;
  });
  arm_failure_cleanup([] {
    puts("cleanup ran");
    fflush(stdout);
  });
  fatal_open_failed(L"C:\\caf\u00e9\\out.txt");
}

TEST(FailureBox, ShowsTheMessageOnlyForAGuiLauncherWhoseStreamsLeadNowhere) {
  const std::string message = "Error, failed to open 'C:\\caf\xc3\xa9\\out.txt' for writing.";
  for (size_t i = 0; i < std::size(box_cases); ++i) {
    const BoxCase& c = box_cases[i];
    SCOPED_TRACE(c.name);
    ProcessResult result = run_scenario("failure_box", {std::to_wstring(i)});
    // Neither the stream's text nor the exit code changes; the box comes after the cleanup.
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err, message + "\r\n");
    EXPECT_EQ(result.out, c.box
                              ? "cleanup ran\r\nbox [diagnostics_tests] " + message + " (error)\r\n"
                              : "cleanup ran\r\n");
  }
}

}  // namespace
