#include "cache/version_check.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "cache/start_phases.h"
#include "cache/version_listing.h"
#include "files/image_imports.h"
#include "files/long_path.h"
#include "payload/launch_mode.h"
#include "platform/owned_handle.h"
#include "platform/system.h"
#include "state/process_state.h"
#include "text/bounded_text.h"

namespace {

constexpr size_t older_digest_line = payload_digest_units + 1;
constexpr size_t times_digest_line = payload_digest_units + sizeof marker_times_tag - 1;
// A marker larger than this is not one that a first start wrote.
constexpr DWORD marker_size_limit = 256u << 20;

// The check file's one field: the index of the next folder to check, or this.
constexpr uint32_t found_damaged = UINT32_MAX;

// The marker read by the last check before the start; its listing is loaded, and the check beside
// the application reads it while the process lives.
unsigned char* marker_text = nullptr;
// The version that check passed, and the folder it is to go on from.
wchar_t checked_directory[wide_path_capacity];
uint32_t resume_at = 0;

// The libraries of the folder already looked at; a chain of imports is never longer than this.
constexpr int examined_capacity = 256;
wchar_t examined[examined_capacity][image_module_name_capacity];
int examined_count = 0;

void join(wchar_t* out, const wchar_t* directory, const wchar_t* name) {
  out[0] = L'\0';
  BoundedText text = {out, wide_path_capacity, 0};
  append_or_end(text, directory);
  append_or_end(text, L"\\");
  append_or_end(text, name);
}

// Reads the marker whole (a listing takes some 90 bytes a file) and loads its listing when it
// holds this payload's digest.
bool read_marker(HANDLE marker) {
  LARGE_INTEGER length;
  if (!sys.GetFileSizeEx(marker, &length) || length.QuadPart <= LONGLONG{older_digest_line} ||
      length.QuadPart > LONGLONG{marker_size_limit}) {
    return false;
  }
  auto size = static_cast<DWORD>(length.QuadPart);
  auto* text = static_cast<unsigned char*>(sys.malloc(size));
  if (text == nullptr) {
    return false;
  }
  DWORD read = 0;
  bool matches = sys.ReadFile(marker, text, size, &read, nullptr) && read == size;
  for (size_t i = 0; matches && i < payload_digest_units; ++i) {
    matches = text[i] == launch_record().digest[i];
  }
  note_start_phase(StartPhase::marker_read);
  // Markers written before the listing held times are checked by sizes, as they were then.
  if (matches && text[payload_digest_units] == '\n') {
    matches = load_listing(text + older_digest_line, size - older_digest_line, ListingForm::sizes);
  } else if (matches && size > times_digest_line &&
             memcmp(text + payload_digest_units, marker_times_tag, sizeof marker_times_tag - 1) ==
                 0) {
    matches = load_listing(text + times_digest_line, size - times_digest_line,
                           ListingForm::sizes_and_times);
  } else {
    matches = false;
  }
  if (!matches) {
    free(text);
    return false;
  }
  // The listing loaded from the marker read before stays in use until this one is loaded.
  free(marker_text);
  marker_text = text;
  return true;
}

// The place the check beside an earlier run kept: 0 when there is none or it is out of range,
// `found_damaged` when it found the version damaged.
uint32_t kept_place(const wchar_t* directory) {
  wchar_t path[wide_path_capacity];
  join(path, directory, cache_check_name);
  wchar_t long_form[long_form_capacity];
  OwnedHandle file(
      sys.CreateFileW(path_for_call(path, plain_file_limit, long_form, long_form_capacity),
                      GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  uint32_t place = 0;
  DWORD read = 0;
  if (!file || !sys.ReadFile(file.get(), &place, sizeof place, &read, nullptr) ||
      read != sizeof place) {
    return 0;
  }
  return place == found_damaged || place < listed_folder_count() ? place : 0;
}

struct Importer {
  const wchar_t* directory;
  bool damaged;
};

bool examine_library(const wchar_t* directory, const wchar_t* name, bool& damaged);

bool examine_import(const wchar_t* name, void* context) {
  auto& importer = *static_cast<Importer*>(context);
  return examine_library(importer.directory, name, importer.damaged);
}

// Whether the libraries of the version's folder that the library at `path` imports, transitively,
// are whole, as far as the listing names them; true, with `damaged` set, at the first that is not.
// One that cannot be read now is left to the loader, which says what is wrong with it.
bool examine_imports_of(const wchar_t* directory, const wchar_t* path, bool& damaged) {
  Importer importer = {directory, false};
  bool stopped = false;
  read_image_imports(path, examine_import, &importer, stopped);
  damaged = importer.damaged;
  return stopped;
}

bool already_examined(const wchar_t* name) {
  for (int i = 0; i < examined_count; ++i) {
    if (_wcsicmp(examined[i], name) == 0) {
      return true;
    }
  }
  if (examined_count == examined_capacity || wcslen(name) >= image_module_name_capacity) {
    return true;
  }
  wcscpy(examined[examined_count++], name);
  return false;
}

// The loader looks for an import in any letter case, and one that the listing does not name is
// none of the version's (a system library).
bool examine_library(const wchar_t* directory, const wchar_t* name, bool& damaged) {
  if (already_examined(name)) {
    return false;
  }
  wchar_t path[wide_path_capacity];
  join(path, directory, name);
  switch (check_listed_file(path, name, /* any_case */ true, /* program */ true)) {
    case ListedFile::not_listed:
      return false;
    case ListedFile::differs:
      damaged = true;
      return true;
    case ListedFile::matches:
      break;
  }
  return examine_imports_of(directory, path, damaged);
}

HANDLE check_file = nullptr;

void close_check_file() {
  if (check_file != nullptr) {
    sys.CloseHandle(check_file);
    check_file = nullptr;
  }
}

// Opens the checked version's check file for writing, creating it if a first start could not. A
// function of its own, so that its path buffers are off the stack while the folders are read.
bool open_check_file() {
  wchar_t path[wide_path_capacity];
  join(path, checked_directory, cache_check_name);
  wchar_t long_form[long_form_capacity];
  // Shared whole: starts of the same version check side by side, and a version is removed while
  // no process holds its marker, whoever holds this.
  HANDLE file =
      sys.CreateFileW(path_for_call(path, plain_file_limit, long_form, long_form_capacity),
                      GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  check_file = file == INVALID_HANDLE_VALUE ? nullptr : file;
  return check_file != nullptr;
}

void write_place(uint32_t place) {
  OVERLAPPED at = {};
  DWORD written = 0;
  sys.WriteFile(check_file, &place, sizeof place, &written, &at);
}

void note_place(uint32_t next, void*) { write_place(next < listed_folder_count() ? next : 0); }

DWORD WINAPI check_thread(void*) {
  // Behind the application for the processor and the disk where the system allows it.
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  check_beside_application(UINT32_MAX);
  return 0;
}

}  // namespace

bool check_before_start(HANDLE marker, const wchar_t* directory, const wchar_t* entry) {
  // The check file of a version checked before belongs to that version.
  close_check_file();
  if (!read_marker(marker)) {
    return false;
  }
  uint32_t place = kept_place(directory);
  bool damaged = place == found_damaged;
  if (!damaged) {
    examined_count = 0;
    wchar_t path[wide_path_capacity];
    join(path, directory, entry);
    // The entry is listed under its own name, whatever the loader would accept.
    damaged = check_listed_file(path, entry, /* any_case */ false, /* program */ true) !=
              ListedFile::matches;
    if (!damaged) {
      already_examined(entry);
      examine_imports_of(directory, path, damaged);
    }
  }
  note_start_phase(StartPhase::checked);
  if (damaged) {
    return false;
  }
  checked_directory[0] = L'\0';
  BoundedText text = {checked_directory, wide_path_capacity, 0};
  append_or_end(text, directory);
  resume_at = place;
  return true;
}

CheckOutcome check_beside_application(uint32_t folders_at_most) {
  if (check_file == nullptr && !open_check_file()) {
    return CheckOutcome::unfinished;
  }
  uint32_t next = resume_at;
  uint32_t end = folders_at_most >= listed_folder_count() - next ? listed_folder_count()
                                                                 : next + folders_at_most;
  // Its place is written after each folder, so that a check cut short by the process's end
  // loses one folder at most.
  bool whole = check_listed_folders(checked_directory, next, end, note_place, nullptr);
  resume_at = next;
  if (!whole) {
    write_place(found_damaged);
    close_check_file();
    return CheckOutcome::damaged;
  }
  if (next == listed_folder_count()) {
    resume_at = 0;
    close_check_file();
    return CheckOutcome::whole;
  }
  return CheckOutcome::unfinished;
}

void create_check_file(const wchar_t* directory) {
  wchar_t path[wide_path_capacity];
  join(path, directory, cache_check_name);
  wchar_t long_form[long_form_capacity];
  // Nothing is written to it: created empty, it holds no place to flush.
  OwnedHandle file(
      sys.CreateFileW(path_for_call(path, plain_file_limit, long_form, long_form_capacity),
                      GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
}

void start_check_beside_application() {
  // Two path buffers and a listing's (some 24 KiB) below the system's own calls.
  HANDLE thread = sys.CreateThread(nullptr, 256 << 10, check_thread, nullptr,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread != nullptr) {
    sys.CloseHandle(thread);
  }
}
