#include "main/stale_directories.h"

#include <cstring>
#include <cwchar>

#include "main/cleanup.h"
#include "paths/long_path.h"
#include "paths/path_template.h"
#include "payload/private_directory.h"
#include "platform/system.h"
#include "state/process_state.h"

namespace {

// A process created up to this long after a directory (100 ns units, 2 s) still counts as the one
// that may have made it: clocks and file times are coarse, and erring keeps a directory.
constexpr ULONGLONG creation_margin = 20000000;

const wchar_t* digits_end(const wchar_t* text) {
  while (*text >= L'0' && *text <= L'9') {
    ++text;
  }
  return text;
}

ULONGLONG as_count(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Whether the process named in the directory's name may be the run that made it. Process ids are
// reused, so a live process counts only if it is not younger than the directory.
bool maker_may_live(const wchar_t* name, const FILETIME& directory_created) {
  const wchar_t* digits = name + wcslen(L"onefile_");
  unsigned long long id = wcstoull(digits, nullptr, 10);
  if (id > 0xFFFFFFFFull) {
    return false;
  }
  HANDLE process = sys.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                                   /* inherit */ FALSE, static_cast<DWORD>(id));
  if (process == nullptr) {
    // No such process; any other refusal (another user's process) may be the maker.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  bool may_live = true;
  FILETIME created, exited, kernel, user;
  if (sys.WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
    may_live = false;
  } else if (sys.GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    may_live = as_count(created) <= as_count(directory_created) + creation_margin;
  }
  sys.CloseHandle(process);
  return may_live;
}

// A handle that pins the directory at `path` when it is stale, nullptr otherwise: it does not
// share deletion, so the directory can be neither renamed (and something else put at its name)
// nor held by a run while it is open.
HANDLE open_if_stale(const wchar_t* path, const wchar_t* name) {
  wchar_t long_form[long_form_capacity];
  if (!to_long_form(path, long_form, long_form_capacity)) {
    return nullptr;
  }
  // Asking for deletion fails with a sharing violation while a live run holds its directory.
  HANDLE probe = sys.CreateFileW(
      long_form, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  sys.CloseHandle(probe);
  // No run takes up a directory that exists, so it stays unheld. The pin asks for no deletion
  // itself: the listing of the directory, which does not share deletion either, must still open.
  HANDLE directory = open_directory_hold(path);
  if (directory == nullptr) {
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information;
  // Looked at through the handle: what was listed may have been replaced since.
  bool stale = is_own_directory(directory) &&
               sys.GetFileInformationByHandle(directory, &information) &&
               !maker_may_live(name, information.ftCreationTime);
  if (!stale) {
    sys.CloseHandle(directory);
    return nullptr;
  }
  return directory;
}

}  // namespace

bool is_extraction_directory_name(const wchar_t* name) {
  if (wcsncmp(name, L"onefile_", 8) != 0) {
    return false;
  }
  const wchar_t* id = name + 8;
  const wchar_t* id_end = digits_end(id);
  if (id_end == id || id_end - id > 10 || *id_end != L'_') {
    return false;
  }
  const wchar_t* time = id_end + 1;
  const wchar_t* time_end = digits_end(time);
  if (time_end - time != 6 || *time_end != L'_') {
    return false;
  }
  return is_random_name(time_end + 1);
}

int sweep_stale_directories() {
  DWORD error = ERROR_SUCCESS;
  const SID* user = current_user_sid(error);
  const wchar_t* separator = wcsrchr(extraction_directory, L'\\');
  if (user == nullptr || separator == nullptr) {
    return 0;
  }
  const wchar_t* own_name = separator + 1;
  size_t folder_length = static_cast<size_t>(separator - extraction_directory);
  wchar_t path[wide_path_capacity];
  wmemcpy(path, extraction_directory, folder_length + 1);
  wcscpy(path + folder_length + 1, L"onefile_*");
  wchar_t pattern[long_form_capacity];
  if (!to_long_form(path, pattern, long_form_capacity)) {
    return 0;
  }

  ULONGLONG start = sys.GetTickCount64();
  WIN32_FIND_DATAW found;
  HANDLE search =
      sys.FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return 0;
  }
  int examined = 0;
  int removed = 0;
  do {
    DWORD attributes = found.dwFileAttributes;
    if (!is_extraction_directory_name(found.cFileName) || wcscmp(found.cFileName, own_name) == 0 ||
        folder_length + 1 + wcslen(found.cFileName) + 1 > wide_path_capacity ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      continue;
    }
    if (examined == sweep_max_examined || removed == sweep_max_removed ||
        sys.GetTickCount64() - start >= sweep_budget_ms) {
      break;
    }
    ++examined;
    wcscpy(path + folder_length + 1, found.cFileName);
    HANDLE directory = open_if_stale(path, found.cFileName);
    // A large tree is left part removed at the budget's end; a later launch goes on with it.
    if (directory != nullptr &&
        remove_pinned_directory_tree(path, directory, start + sweep_budget_ms)) {
      ++removed;
    }
  } while (sys.FindNextFileW(search, &found));
  sys.FindClose(search);
  return removed;
}
