#include "diagnostics/diagnostics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/system.h"

namespace {

std::atomic<FailureCleanup> armed_cleanup{nullptr};

// Taken out of the slot first, so that a failure inside the cleanup does not run it again.
void run_failure_cleanup() {
  FailureCleanup cleanup = armed_cleanup.exchange(nullptr);
  if (cleanup != nullptr) {
    cleanup();
  }
}

// Paths are printed as UTF-8, so that no character of a path is lost or stops the line, whatever
// the console's code page; the message's own text is ASCII.
void write_with_path(const char* before, const wchar_t* path, const char* after) {
  char narrow[4 * 4096 + 1];
  int length = WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow, sizeof narrow, nullptr, nullptr);
  if (length <= 0) {
    narrow[0] = '\0';
  }
  fprintf(stderr, "%s%s%s", before, narrow, after);
  fflush(stderr);
}

}  // namespace

void arm_failure_cleanup(FailureCleanup cleanup) { armed_cleanup.store(cleanup); }

void fatal_error(const char* message) {
  puts(message);
  // The message is out before the cleanup, which may take a while.
  fflush(stdout);
  run_failure_cleanup();
  exit(2);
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
  fprintf(stderr, "%s ([Error %ld] %s)\n", message, static_cast<long>(static_cast<int32_t>(code)),
          shown);
  fflush(stderr);
  run_failure_cleanup();
  exit(2);
}

void fatal_open_failed(const wchar_t* path) {
  write_with_path("Error, failed to open '", path, "' for writing.\n");
  run_failure_cleanup();
  exit(2);
}

void fatal_expand_failed(const wchar_t* path_template) {
  write_with_path("Error, couldn't runtime expand spec '", path_template, "'.\n");
  run_failure_cleanup();
  exit(2);
}

void interrupted_end() { exit(static_cast<int>(interrupted_exit_code)); }

void abnormal_end() {
  run_failure_cleanup();
  TerminateProcess(GetCurrentProcess(), abnormal_end_exit_code);
  // TerminateProcess on the own process does not return; this only satisfies [[noreturn]].
  _exit(abnormal_end_exit_code);
}
