#include "cache/cache_mode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "cache/start_phases.h"
#include "cache/version_check.h"
#include "cache/version_listing.h"
#include "diagnostics/diagnostics.h"
#include "ending/cleanup.h"
#include "ending/session_end.h"
#include "files/folder_names.h"
#include "files/long_path.h"
#include "files/private_directory.h"
#include "files/tree_removal.h"
#include "files/unpack_place.h"
#include "jobs/application_job.h"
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
#include "text/bounded_text.h"

namespace {

static_assert(sizeof(wchar_t) == sizeof(uint16_t));

// The marker's first line: the payload's digest in hexadecimal, the form's tag and a line feed;
// the listing follows.
constexpr size_t marker_digest_line_length = payload_digest_units + sizeof marker_times_tag - 1;

// The record's texts, copied out of its 16-bit fields.
wchar_t identity[cache_identity_units + 1];
wchar_t application[application_name_units + 1];
wchar_t entry[payload_max_name_units + 1];

// {CACHE_DIR}\Talven\<application>, the complete version's folder in it, and this process's
// folder for extracting it.
wchar_t application_folder[wide_path_capacity];
wchar_t version_directory[wide_path_capacity];
wchar_t staging_directory[wide_path_capacity];

// The folder of the version this process runs and its marker, open until the process ends.
HANDLE held_directory = nullptr;
HANDLE held_marker = nullptr;

void copy_text(wchar_t* out, const uint16_t* field, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    out[i] = static_cast<wchar_t>(field[i]);
  }
  out[units] = L'\0';
}

// Appends `text` to the path in `path` (wide_path_capacity units), or ends abnormally rather than
// cut it short.
void append(wchar_t* path, const wchar_t* text) {
  BoundedText out = bounded_text_at_end(path, wide_path_capacity);
  append_or_end(out, text);
}

void join(wchar_t* out, const wchar_t* directory, const wchar_t* name) {
  out[0] = L'\0';
  append(out, directory);
  append(out, L"\\");
  append(out, name);
}

uint64_t as_number(const FILETIME& time) {
  return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

uint64_t own_creation_time() {
  FILETIME created, exited, kernel, user;
  if (!sys.GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    abnormal_end();
  }
  return as_number(created);
}

// Takes a version out of use and removes it, unless a process holds its marker or it is not a
// plain folder of this user's own (a link, another's folder), which is left as it is. Deleting the
// marker first is the test: it fails while the marker is held, and once it is gone no start takes
// the folder for complete, so nothing can come to use it while the rest goes. The folder is pinned
// meanwhile, so that its path leads to it and to nothing put in its place.
bool retire_version(const wchar_t* directory) {
  OwnedHandle folder = hold_own_directory(directory);
  // What a program started from it and left running still uses it.
  wchar_t record[wide_path_capacity];
  running_record_path(directory, /* beside */ true, record);
  if (!folder || recorded_processes_running(record)) {
    return false;
  }
  wchar_t marker[wide_path_capacity];
  join(marker, directory, cache_marker_name);
  wchar_t long_form[long_form_capacity];
  const wchar_t* marker_call =
      path_for_call(marker, plain_file_limit, long_form, long_form_capacity);
  if (!sys.DeleteFileW(marker_call)) {
    DWORD error = GetLastError();
    // A folder at the marker's name is no marker anyone holds: the version is removed with it.
    DWORD attributes = sys.GetFileAttributesW(marker_call);
    bool marker_is_folder =
        attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
            FILE_ATTRIBUTE_DIRECTORY;
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && !marker_is_folder) {
      return false;
    }
  }
  if (!remove_pinned_directory_tree(directory, folder.release(), /* no deadline */ 0)) {
    return false;
  }
  // The record of what ran from it goes with it.
  sys.DeleteFileW(path_for_call(record, plain_file_limit, long_form, long_form_capacity));
  return true;
}

// Removes what is at `path` if it is a plain file (no folder, no link).
bool remove_plain_file(const wchar_t* path) {
  wchar_t long_form[long_form_capacity];
  const wchar_t* call = path_for_call(path, plain_file_limit, long_form, long_form_capacity);
  DWORD attributes = sys.GetFileAttributesW(call);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         sys.DeleteFileW(call);
}

// Removes the folder of a first start whose process has ended, if it is a plain folder of this
// user's own.
void remove_abandoned_staging(const wchar_t* directory, DWORD maker, uint64_t created) {
  OwnedHandle folder = hold_own_directory(directory);
  // A start that ran its program from its own folder may have left processes running from it.
  wchar_t record[wide_path_capacity];
  running_record_path(directory, /* beside */ true, record);
  if (folder && !maker_alive(maker, created, created) && !recorded_processes_running(record) &&
      remove_pinned_directory_tree(directory, folder.release(), /* no deadline */ 0)) {
    wchar_t long_form[long_form_capacity];
    sys.DeleteFileW(path_for_call(record, plain_file_limit, long_form, long_form_capacity));
  }
}

void release_held() {
  if (held_marker != nullptr) {
    sys.CloseHandle(held_marker);
    held_marker = nullptr;
  }
  if (held_directory != nullptr) {
    sys.CloseHandle(held_directory);
    held_directory = nullptr;
  }
}

// Written last, once every file of the payload is in `directory` and on the disk: the payload's
// digest, for whoever looks, and the listing of every file and folder with its size and time,
// which later starts check the version against. On the disk itself before the folder is renamed
// into place.
void write_marker(const wchar_t* directory) {
  size_t listing_length = 0;
  DWORD code = ERROR_SUCCESS;
  const unsigned char* listing = list_version(directory, listing_length, code);
  if (listing == nullptr) {
    fatal_system_error(msg_unpack_failed, code);
  }
  wchar_t marker[wide_path_capacity];
  join(marker, directory, cache_marker_name);
  wchar_t long_form[long_form_capacity];
  OwnedHandle file(sys.CreateFileW(
      path_for_call(marker, plain_file_limit, long_form, long_form_capacity), GENERIC_WRITE,
      /* no sharing */ 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!file) {
    fatal_open_failed(marker);
  }
  char digest_line[marker_digest_line_length];
  for (size_t i = 0; i < payload_digest_units; ++i) {
    digest_line[i] = static_cast<char>(launch_record().digest[i]);
  }
  memcpy(digest_line + payload_digest_units, marker_times_tag, sizeof marker_times_tag - 1);
  const void* parts[] = {digest_line, listing};
  const size_t lengths[] = {sizeof digest_line, listing_length};
  for (int i = 0; i < 2 && code == ERROR_SUCCESS; ++i) {
    DWORD written = 0;
    if (!sys.WriteFile(file.get(), parts[i], static_cast<DWORD>(lengths[i]), &written, nullptr)) {
      code = GetLastError();
    } else if (written != lengths[i]) {
      code = ERROR_WRITE_FAULT;
    }
  }
  if (code == ERROR_SUCCESS && !sys.FlushFileBuffers(file.get())) {
    code = GetLastError();
  }
  if (code != ERROR_SUCCESS) {
    // Closed first: opened without sharing, it would keep the failure's cleanup from removing the
    // folder.
    file.reset();
    fatal_system_error(msg_unpack_failed, code);
  }
}

// Extracts the whole payload into this process's own private folder beside the version's; each
// attempt has a folder of its own, which the directory cache has never seen.
void extract_into_staging(int attempt) {
  wchar_t name[staging_name_capacity];
  format_staging_name(name, identity, sys.GetCurrentProcessId(), own_creation_time(), attempt);
  join(staging_directory, application_folder, name);
  // The application's folder, and the place above it when it is missing (a place named at pack
  // time may not exist yet); a failure leaves nothing made.
  if (DWORD code = create_unpack_place(application_folder); code != ERROR_SUCCESS) {
    fatal_system_error(msg_unpack_failed, code);
  }
  if (DWORD code = create_private_directory(staging_directory); code != ERROR_SUCCESS) {
    remove_made_unpack_place();
    fatal_system_error(msg_unpack_failed, code);
  }

  // Until it is complete, every failure removes it, as the parent role's directory in temporary
  // mode.
  extraction_directory[0] = L'\0';
  append(extraction_directory, staging_directory);
  remember_extraction_directory();
  extraction_started = true;
  arm_failure_cleanup(cleanup_after_failure);
  first_entry_path[0] = L'\0';
  payload_open();
  // The record names the entry that later starts look for; talven-pack takes it from the payload,
  // so the two never differ. A version is published only from a frame whose end and checksum are
  // confirmed, and its files are on the disk before its marker is written: a power loss cannot
  // leave a version that looks complete and is not.
  bool first_seen = false;
  if (!extract_all_entries(entry, FileDurability::flushed, first_seen)) {
    end_interrupted_run();
  }
  payload_close();
  if (!first_seen) {
    abnormal_end();
  }
  if (run_interrupted()) {
    end_interrupted_run();
  }
  write_marker(staging_directory);
  create_check_file(staging_directory);
  // Complete: from here on it is a version, which nothing but the removal of unused versions
  // deletes.
  arm_failure_cleanup(nullptr);
  extraction_started = false;
}

// Extracts the payload and puts it in place as the complete version, or takes the version that
// another first start put there meanwhile. Gives the folder to run from, held; nullptr when the
// version was retired by another process before it could be held, so extracting again is needed.
const wchar_t* extract_version(int attempt) {
  extract_into_staging(attempt);
  for (int attempt = 0; attempt < cache_rename_attempts; ++attempt) {
    // Never replacing: whatever is at the version's name is looked at first.
    wchar_t from[long_form_capacity];
    wchar_t to[long_form_capacity];
    if (sys.MoveFileExW(
            path_for_call(staging_directory, plain_directory_limit, from, long_form_capacity),
            path_for_call(version_directory, plain_directory_limit, to, long_form_capacity), 0)) {
      return hold_complete_version(version_directory, entry) ? version_directory : nullptr;
    }
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
      if (hold_complete_version(version_directory, entry)) {
        // A simultaneous first start won; this extraction is not needed. Its files were closed a
        // moment ago, and a scanner may still hold one: the removal tries again for a while.
        remove_directory_until_gone(staging_directory, nullptr);
        return version_directory;
      }
      // A plain file is in the way of every later start: removed, and the version put in its
      // place. Anything else that is not a version of this user's (another's folder, a link) is
      // left as it is, and this start runs from its own folder.
      if (!hold_own_directory(version_directory)) {
        if (!remove_plain_file(version_directory)) {
          break;
        }
        continue;
      }
      retire_version(version_directory);
    } else if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
      break;
    }
    // Refused for a moment: a scanner may hold a file just written, or a version being removed.
    sys.Sleep(cache_rename_pause_ms);
  }
  // The staging folder is complete too: run from it. The first start of a later version removes
  // it once this process has ended.
  return hold_complete_version(staging_directory, entry) ? staging_directory : nullptr;
}

// Makes ready to run the application in this process from `directory`, with what a child in
// temporary mode gets.
void prepare_application(const wchar_t* directory) {
  extraction_directory[0] = L'\0';
  append(extraction_directory, directory);
  join(first_entry_path, directory, entry);
  publish_launch_variables();
  auto** arguments = static_cast<wchar_t**>(sys.malloc((saved_argc + 1) * sizeof(wchar_t*)));
  if (arguments == nullptr) {
    fatal_error(msg_out_of_memory);
  }
  for (int i = 0; i <= saved_argc; ++i) {
    arguments[i] = saved_argv[i];
  }
  arguments[0] = const_cast<wchar_t*>(get_executable_path(false));
  saved_argv = arguments;
}

}  // namespace

bool hold_complete_version(const wchar_t* directory, const wchar_t* entry_name) {
  // Held before it is looked at, so that what is checked is what runs: the folder can be neither
  // renamed nor replaced while this handle is open.
  OwnedHandle folder = hold_own_directory(directory);
  if (!folder) {
    return false;
  }
  note_start_phase(StartPhase::held);
  wchar_t path[wide_path_capacity];
  join(path, directory, cache_marker_name);
  // Read sharing only: deleting the marker, the one way a version is taken out of use, fails
  // while this handle is open.
  wchar_t long_form[long_form_capacity];
  OwnedHandle marker(sys.CreateFileW(
      path_for_call(path, plain_file_limit, long_form, long_form_capacity), GENERIC_READ,
      FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!marker || !check_before_start(marker.get(), directory, entry_name)) {
    return false;
  }
  release_held();
  held_directory = folder.release();
  held_marker = marker.release();
  return true;
}

void release_held_version() { release_held(); }

void remove_unused_versions(const wchar_t* folder, const wchar_t* keep) {
  wchar_t path[wide_path_capacity];
  join(path, folder, L"*");
  WIN32_FIND_DATAW found;
  wchar_t long_form[long_form_capacity];
  HANDLE search =
      sys.FindFirstFileExW(path_for_call(path, plain_file_limit, long_form, long_form_capacity),
                           FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  do {
    // Links are never followed nor removed; whatever passes is looked at again through a handle.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      continue;
    }
    join(path, folder, found.cFileName);
    DWORD maker = 0;
    uint64_t created = 0;
    if (is_version_name(found.cFileName)) {
      if (wcscmp(found.cFileName, keep) != 0) {
        retire_version(path);
      }
    } else if (parse_staging_name(found.cFileName, maker, created)) {
      remove_abandoned_staging(path, maker, created);
    }
  } while (sys.FindNextFileW(search, &found));
  sys.FindClose(search);
}

void prepare_run_from_cache() {
  if (!launch_record_well_formed()) {
    abnormal_end();
  }
  copy_text(identity, launch_record().digest, cache_identity_units);
  copy_text(application, launch_record().application, application_name_units);
  copy_text(entry, launch_record().entry, payload_max_name_units);

  const wchar_t* place = unpack_to_template();
  if (place == nullptr) {
    place = default_cache_place;
  }
  if (!expand_path_template(application_folder, place, wide_path_capacity)) {
    fatal_expand_failed(place);
  }
  size_t length = wcslen(application_folder);
  if (length == 0 || application_folder[length - 1] != L'\\') {  // a drive's root has one
    append(application_folder, L"\\");
  }
  append(application_folder, application);
  join(version_directory, application_folder, identity);
  note_start_phase(StartPhase::chosen);

  if (hold_complete_version(version_directory, entry)) {
    prepare_application(version_directory);
    note_start_phase(StartPhase::published);
    start_check_beside_application();
    return;
  }
  // A first start: until its version is complete, Ctrl-C, a closed console or the session's end
  // stop it and remove its folder, as they do in temporary mode before the child starts. After
  // that the application, which runs in this process, has the console's events to itself.
  if (!sys.SetConsoleCtrlHandler(console_event_handler, /* add */ TRUE)) {
    fatal_error(msg_signal_handler);
  }
  // As in temporary mode, the files and the session-end window wait for the splash's first paint.
  splash_wait_first_paint();
  watch_session_end();
  for (int attempt = 0; attempt < cache_extraction_attempts; ++attempt) {
    if (const wchar_t* directory = extract_version(attempt)) {
      // An event that came after the folder was complete stops the run but leaves the version.
      if (!begin_child_launch()) {
        end_interrupted_run();
      }
      sys.SetConsoleCtrlHandler(console_event_handler, /* add */ FALSE);
      // Its files were written and flushed a moment ago: nothing to check beside the application.
      remove_unused_versions(application_folder, identity);
      prepare_application(directory);
      return;
    }
  }
  // Taken away after every extraction: another start keeps retiring this version.
  fatal_system_error(msg_unpack_failed, ERROR_SHARING_VIOLATION);
}
