#include "main/bootstrap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "cache/cache_mode.h"
#include "diagnostics/diagnostics.h"
#include "ending/cleanup.h"
#include "ending/session_end.h"
#include "files/folder_names.h"
#include "files/long_path.h"
#include "files/private_directory.h"
#include "files/unpack_place.h"
#include "main/library_mode.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
#include "paths/path_template.h"
#include "payload/extraction.h"
#include "payload/launch_mode.h"
#include "payload/reader.h"
#include "platform/owned_handle.h"
#include "platform/system.h"
#include "splash/splash.h"
#include "state/process_state.h"
#include "temporary/child_launch.h"
#include "text/bounded_text.h"

namespace {

constexpr uint32_t parent_image_capacity = max_recognisable_path_units + 1;

// Digits only, so that every value that selects the child role is also one that {PID} accepts;
// a sign or white space would pass wcstol and then end the expansion abnormally.
bool parse_process_id(const wchar_t* text, DWORD& id) {
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    if (*p < L'0' || *p > L'9') {
      return false;
    }
  }
  errno = 0;
  wchar_t* end = nullptr;
  long value = wcstol(text, &end, 10);
  if (errno == ERANGE || end == text || *end != L'\0') {
    return false;
  }
  id = static_cast<DWORD>(value);
  return true;
}

// Whether a child's role selection can read this executable's path into its parent image buffer
// and bring it into comparable form there: the path as the system reports it, its final form with
// "\\?\" still in front (a child's resolution ends abnormally when that does not fit), and the
// comparable form must each fit. Otherwise the child would end abnormally, or take the parent role
// and start children without end.
bool recognisable_by_a_child() {
  const wchar_t* plain = get_executable_path(false);
  if (wcslen(plain) > max_recognisable_path_units ||
      wcslen(get_executable_path(true)) > max_recognisable_path_units) {
    return false;
  }
  wchar_t final_path[parent_image_capacity];
  std::optional<uint32_t> length = query_final_path(plain, final_path, parent_image_capacity);
  // A file that cannot be opened keeps the path as it is, which fits.
  return !length || *length < parent_image_capacity;
}

// The values a child finds its parent's directory by, in exactly the form the parent writes them;
// anything else could name another directory (a RANDOM of "..\\..\\x" one outside the
// temporary folder).
bool handshake_values_well_formed() {
  wchar_t* random = env_get(env_random);
  wchar_t* time_us = env_get(env_time_us);
  bool well_formed = random != nullptr && time_us != nullptr && is_random_name(random) &&
                     wcslen(time_us) == time_us_digits &&
                     wcsspn(time_us, L"0123456789") == time_us_digits;
  free(random);
  free(time_us);
  return well_formed;
}

// The template of this run's folder under the launcher's place, expanded into the extraction
// directory in its absolute form. A failed expansion is reported before anything is made of what
// it left, which may be empty.
void compute_extraction_directory() {
  const wchar_t* place = unpack_to_template();
  wchar_t path_template[wide_path_capacity];
  path_template[0] = L'\0';
  BoundedText text = {path_template, wide_path_capacity, 0};
  append_or_end(text, place != nullptr ? place : default_unpack_place);
  if (text.length == 0 || path_template[text.length - 1] != L'\\') {  // a drive's root has one
    append_or_end(text, L"\\");
  }
  append_or_end(text, extraction_directory_template);
  if (!expand_path_template(extraction_directory, path_template, wide_path_capacity)) {
    fatal_expand_failed(path_template);
  }
  make_absolute_path();
}

// Makes the folder that holds the extraction directory when it is missing, if it was named at pack
// time (a missing temporary folder is refused, as the system's setting gone wrong); a failure ends
// the run with the code, leaving nothing made.
void create_unpack_place_of_extraction_directory() {
  if (unpack_to_template() == nullptr) {
    return;
  }
  wchar_t place[wide_path_capacity];
  place[0] = L'\0';
  BoundedText text = {place, wide_path_capacity, 0};
  append_or_end(text, extraction_directory);
  wchar_t* separator = wcsrchr(place, L'\\');
  if (separator == nullptr) {
    return;
  }
  *separator = L'\0';
  if (DWORD code = create_unpack_place(place); code != ERROR_SUCCESS) {
    fatal_system_error(msg_unpack_failed, code);
  }
}

// Creates the extraction directory as a new, private one and holds it. Whatever is at the computed
// name is someone else's: fresh TIME_US and RANDOM values are drawn and published (the child finds
// the directory by them) and the name computed again, a bounded number of times.
void create_extraction_directory() {
  create_unpack_place_of_extraction_directory();
  HANDLE hold = nullptr;
  for (int attempt = 1;; ++attempt) {
    DWORD code = create_private_directory(extraction_directory);
    if (code == ERROR_SUCCESS) {
      // Where others may rename entries of the temporary folder, the new directory could have been
      // replaced before it was opened; the hold, which keeps it from being renamed from now on, is
      // taken only on a plain folder of this user's.
      hold = hold_own_directory(extraction_directory).release();
      if (hold != nullptr) {
        break;
      }
      code = ERROR_ALREADY_EXISTS;
    }
    if (code != ERROR_ALREADY_EXISTS || attempt == extraction_directory_attempts) {
      remove_made_unpack_place();
      fatal_system_error(msg_unpack_failed, code);
    }
    env_unset(env_time_us);
    env_unset(env_random);
    compute_extraction_directory();
  }
  // From here on the directory is ours, and nothing may leave it behind: a later launch's sweep
  // sees the hold, every failure removes it.
  hold_extraction_directory(hold);
  extraction_started = true;
  arm_failure_cleanup(cleanup_after_failure);
  remember_extraction_directory();
}

void publish_parent_id() {
  char narrow[128];
  snprintf(narrow, sizeof narrow, "%ld", static_cast<long>(sys.GetCurrentProcessId()));
  wchar_t wide[128];
  wide[0] = L'\0';
  widen_ascii(wide, 128, narrow);
  env_set(env_parent, wide);
}

}  // namespace

bool parent_is_running_this_executable() {
  wchar_t* value = env_get(env_parent);
  if (value == nullptr) {
    return false;
  }
  DWORD id = 0;
  bool parsed = parse_process_id(value, id);
  free(value);
  if (!parsed) {
    return false;
  }
  OwnedHandle process(
      sys.OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, /* inherit */ FALSE, id));
  wchar_t parent_image[parent_image_capacity];
  if (!process || sys.K32GetModuleFileNameExW(process.get(), nullptr, parent_image,
                                              parent_image_capacity) == 0) {
    return false;
  }
  resolve_final_path(parent_image, parent_image_capacity, true);
  shorten_directory_part(parent_image, parent_image_capacity);
  return wcscmp(parent_image, get_executable_path(true)) == 0;
}

namespace {

// The parent role's first steps: no handshake values of an earlier run are taken over, and a
// library entry's child will find this process by its id.
void take_parent_role(bool publish_id) {
  env_unset(env_start);
  env_unset(env_time_us);
  env_unset(env_random);
  if (publish_id) {
    publish_parent_id();
  }
}

bool is_directory(const wchar_t* path) {
  wchar_t long_form[long_form_capacity];
  DWORD attributes = sys.GetFileAttributesW(
      path_for_call(path, plain_directory_limit, long_form, long_form_capacity));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

int bootstrap_main() {
  saved_argc = __argc;
  saved_argv = __wargv;
  sys.SetDllDirectoryW(L"");

  if (cache_mode_requested()) {
    splash_show();
    prepare_run_from_cache();
    if (program_entry()) {
      return run_program_and_wait();
    }
    // The application runs in this process; its windows are this process's.
    splash_application_started(/* no job */ nullptr, sys.GetCurrentProcessId());
    return enter_library_mode();
  }

  // A program entry is started as the launcher's child, never the launcher again: every start is
  // the parent. A record that names neither kind is not one that talven-pack wrote.
  if (!entry_kind_known()) {
    abnormal_end();
  }
  bool program = program_entry();
  Role role = Role::parent;
  if (!program) {
    // First, so that every code this process ends with, its own failures' included, is forwarded
    // by a parent that started it.
    signal_child_started();
    role = parent_is_running_this_executable() && handshake_values_well_formed() ? Role::child
                                                                                 : Role::parent;
  }

  if (role == Role::parent) {
    // At once: the window comes up while the rest of the start-up and the unpacking go on.
    splash_show();
    // Refused before anything is extracted.
    if (!program && !recognisable_by_a_child()) {
      fatal_system_error(msg_launch_failed, ERROR_FILENAME_EXCED_RANGE);
    }
    take_parent_role(/* publish id */ !program);
  }

  compute_extraction_directory();
  // The application started its own executable again with another TMP or TEMP: the name leads
  // to no folder of its parent's, and this start unpacks for itself instead of failing to load.
  if (role == Role::child && !is_directory(extraction_directory)) {
    role = Role::parent;
    take_parent_role(/* publish id */ true);
    compute_extraction_directory();
  }

  if (role == Role::parent) {
    if (!sys.SetConsoleCtrlHandler(console_event_handler, /* add */ TRUE)) {
      fatal_error(msg_signal_handler);
    }
    // From the start, beside the extraction: a session that ends while a long extraction runs
    // stops the run and leaves nothing, instead of starting the application. The window is made
    // on a thread of its own, so neither the extraction nor the child's start waits for it.
    // It and the files wait for the splash's first paint, which they would slow (bench m).
    splash_wait_first_paint();
    watch_session_end();
  }

  payload_open();
  if (role == Role::child) {
    if (read_entry_name() == EntryKind::first) {
      // Nothing more is read: the decoder and its window go before the application starts.
      payload_close();
      return enter_library_mode();
    }
    // A payload without entries has no library to run; starting another child would repeat
    // this without end.
    fatal_system_error(msg_load_dll_failed, ERROR_FILE_NOT_FOUND);
  }

  create_extraction_directory();
  bool had_entries = false;
  if (!extract_all_entries(/* any first entry */ nullptr, FileDurability::left_to_the_system,
                           had_entries)) {
    end_interrupted_run();
  }
  payload_close();
  return program ? run_program_and_wait() : launch_child_and_wait();
}
