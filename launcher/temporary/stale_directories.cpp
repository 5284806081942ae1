#include "temporary/stale_directories.h"

#include <cstring>
#include <cwchar>

#include "files/folder_names.h"
#include "files/long_path.h"
#include "files/private_directory.h"
#include "files/tree_removal.h"
#include "jobs/application_job.h"
#include "platform/owned_handle.h"
#include "platform/system.h"
#include "state/process_state.h"

namespace {

// A process created up to this long after a directory (100 ns units, 2 s) still counts as the one
// that may have made it: clocks and file times are coarse, and erring keeps a directory.
constexpr ULONGLONG creation_margin = 20000000;

// A handle that pins the directory at `path` when it is stale, nullptr otherwise: it does not
// share deletion, so the directory can be neither renamed (and something else put at its name)
// nor held by a run while it is open.
HANDLE open_if_stale(const wchar_t* path, DWORD maker) {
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
  OwnedHandle directory = hold_own_directory(path);
  BY_HANDLE_FILE_INFORMATION information;
  // Looked at through the handle: what was listed may have been replaced since.
  if (!directory || !sys.GetFileInformationByHandle(directory.get(), &information)) {
    return nullptr;
  }
  uint64_t created = uint64_t{information.ftCreationTime.dwHighDateTime} << 32 |
                     information.ftCreationTime.dwLowDateTime;
  wchar_t record[wide_path_capacity];
  running_record_path(path, /* beside */ false, record);
  if (maker_alive(maker, 0, created + creation_margin) || recorded_processes_running(record)) {
    return nullptr;
  }
  return directory.release();
}

}  // namespace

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
    DWORD maker = 0;
    if (!parse_extraction_directory_name(found.cFileName, maker) ||
        wcscmp(found.cFileName, own_name) == 0 ||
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
    HANDLE directory = open_if_stale(path, maker);
    // A large tree is left part removed at the budget's end; a later launch goes on with it.
    if (directory != nullptr &&
        remove_pinned_directory_tree(path, directory, start + sweep_budget_ms)) {
      ++removed;
    }
  } while (sys.FindNextFileW(search, &found));
  sys.FindClose(search);
  return removed;
}
