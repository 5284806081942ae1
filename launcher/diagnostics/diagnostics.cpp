#include "diagnostics/diagnostics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "platform/system.h"
#include "platform/wine.h"

namespace {

std::atomic<FailureCleanup> armed_cleanup{nullptr};
std::atomic<FailureWindowCloser> window_closer{nullptr};

// The failure's text, without its line end, for its stream and for the message box: a path of
// 4096 UTF-16 units takes at most 4 * 4096 UTF-8 bytes, the rest of a message far less.
constexpr size_t failure_text_capacity = 4 * 4096 + 1024;
char failure_text[failure_text_capacity];
wchar_t box_text[failure_text_capacity];
wchar_t box_title[4096];
// The load failure's first part, with the module's name: two file names of at most 260 UTF-16
// units.
char load_failure_text[1024 + 2 * 4 * 261];

// Taken out of the slot first, so that a failure inside the cleanup does not run it again.
void run_failure_cleanup() {
  FailureCleanup cleanup = armed_cleanup.exchange(nullptr);
  if (cleanup != nullptr) {
    cleanup();
  }
}

// A handle that is absent, or no longer names anything, takes no text anywhere.

bool image_is_gui() {
  const auto* image = reinterpret_cast<const uint8_t*>(sys.GetModuleHandleA(nullptr));
  if (image == nullptr) {
    return false;
  }
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

// A window station that no one sees (a service's) would hold the box, and the process, for good.
bool window_station_visible() {
  USEROBJECTFLAGS flags = {};
  HWINSTA station = sys.GetProcessWindowStation();
  return station != nullptr &&
         sys.GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
         (flags.dwFlags & WSF_VISIBLE) != 0;
}

// The launcher's file name without its extension: the name the user started the application by.
const wchar_t* application_title() {
  DWORD length = sys.GetModuleFileNameW(nullptr, box_title, sizeof box_title / sizeof *box_title);
  if (length == 0 || length >= sizeof box_title / sizeof *box_title) {
    return L"";
  }
  wchar_t* name = wcsrchr(box_title, L'\\');
  name = name == nullptr ? box_title : name + 1;
  if (wchar_t* extension = wcsrchr(name, L'.')) {
    *extension = L'\0';
  }
  return name;
}

void show_failure_box() {
  if (!failure_box_wanted() ||
      MultiByteToWideChar(CP_UTF8, 0, failure_text, -1, box_text, failure_text_capacity) == 0) {
    return;
  }
  sys.MessageBoxW(nullptr, box_text, application_title(), MB_OK | MB_ICONERROR);
}

// Writes the failure's text and a line end to `stream`, runs the armed cleanup (the message is out
// before it, which may take a while), shows the box where the text reached no one, and exits with
// code 2.
[[noreturn]] void end_with_failure_text(FILE* stream) {
  fputs(failure_text, stream);
  fputc('\n', stream);
  fflush(stream);
  if (FailureWindowCloser close = window_closer.exchange(nullptr)) {
    close();
  }
  run_failure_cleanup();
  show_failure_box();
  exit(2);
}

// Paths are printed as UTF-8, so that no character of a path is lost or stops the line, whatever
// the console's code page; the message's own text is ASCII.
[[noreturn]] void fail_with_path(const char* before, const wchar_t* path, const char* after) {
  char narrow[4 * 4096 + 1];
  int length = WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow, sizeof narrow, nullptr, nullptr);
  if (length <= 0) {
    narrow[0] = '\0';
  }
  snprintf(failure_text, failure_text_capacity, "%s%s%s", before, narrow, after);
  end_with_failure_text(stderr);
}

}  // namespace

bool leads_nowhere(uint32_t which) {
  HANDLE handle = sys.GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return true;
  }
  return sys.GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
}

bool failure_box_wanted() {
  // The cheap tests first: user32, which the last one loads, is loaded only for a box.
  return image_is_gui() && leads_nowhere(STD_OUTPUT_HANDLE) && leads_nowhere(STD_ERROR_HANDLE) &&
         !wine_without_display() && window_station_visible();
}

void arm_failure_cleanup(FailureCleanup cleanup) { armed_cleanup.store(cleanup); }

void arm_failure_window_closer(FailureWindowCloser closer) { window_closer.store(closer); }

void fatal_error(const char* message) {
  snprintf(failure_text, failure_text_capacity, "%s", message);
  end_with_failure_text(stdout);
}

void fatal_system_error(const char* message, uint32_t code) {
  char* text = nullptr;
  DWORD length = sys.FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, /* English (United States) */ 1033, reinterpret_cast<char*>(&text), 0,
      nullptr);
  if (length > 0 && text != nullptr) {
    for (DWORD i = length; i > 0 && (text[i - 1] == '\r' || text[i - 1] == '\n'); --i) {
      text[i - 1] = '\0';
    }
  }
  // With no system text the parentheses hold the code alone, followed by a placeholder that says
  // so.
  const char* shown = (length > 0 && text != nullptr) ? text : "no system text for this code";
  snprintf(failure_text, failure_text_capacity, "%s ([Error %ld] %s)", message,
           static_cast<long>(static_cast<int32_t>(code)), shown);
  end_with_failure_text(stderr);
}

void fatal_load_failed(const wchar_t* module, const wchar_t* importer, LoadProblem problem,
                       uint32_t code) {
  char module_text[4 * 261];
  char importer_text[4 * 261];
  if (WideCharToMultiByte(CP_UTF8, 0, module, -1, module_text, sizeof module_text, nullptr,
                          nullptr) <= 0) {
    module_text[0] = '\0';
  }
  if (importer == nullptr || WideCharToMultiByte(CP_UTF8, 0, importer, -1, importer_text,
                                                 sizeof importer_text, nullptr, nullptr) <= 0) {
    importer_text[0] = '\0';
  }
  const char* what = problem == LoadProblem::not_x86_64 ? "is not an x86-64 DLL"
                     : problem == LoadProblem::not_i386 ? "is not a 32-bit x86 DLL"
                     : importer_text[0] != '\0'
                         ? "is neither in the application's folder nor on the system"
                         : "is not in the application's folder";
  if (importer_text[0] != '\0') {
    snprintf(load_failure_text, sizeof load_failure_text, "%s '%s' (imported by '%s') %s.",
             msg_load_dll_failed, module_text, importer_text, what);
  } else {
    snprintf(load_failure_text, sizeof load_failure_text, "%s '%s' %s.", msg_load_dll_failed,
             module_text, what);
  }
  fatal_system_error(load_failure_text, code);
}

void fatal_program_failed(const wchar_t* program, uint32_t code) {
  char program_text[4 * 261];
  if (WideCharToMultiByte(CP_UTF8, 0, program, -1, program_text, sizeof program_text, nullptr,
                          nullptr) <= 0) {
    program_text[0] = '\0';
  }
  snprintf(load_failure_text, sizeof load_failure_text, "%s '%s'.", msg_program_start_failed,
           program_text);
  fatal_system_error(load_failure_text, code);
}

void fatal_open_failed(const wchar_t* path) {
  fail_with_path("Error, failed to open '", path, "' for writing.");
}

void fatal_expand_failed(const wchar_t* path_template) {
  fail_with_path("Error, couldn't runtime expand spec '", path_template, "'.");
}

void interrupted_end() { exit(static_cast<int>(interrupted_exit_code)); }

void abnormal_end() {
  run_failure_cleanup();
  TerminateProcess(GetCurrentProcess(), abnormal_end_exit_code);
  // TerminateProcess on the own process does not return; this only satisfies [[noreturn]].
  _exit(abnormal_end_exit_code);
}
