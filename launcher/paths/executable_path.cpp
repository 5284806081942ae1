#include "paths/executable_path.h"

#include <cstdlib>
#include <cwchar>
#include <optional>

#include "diagnostics/diagnostics.h"
#include "platform/system.h"

namespace {

// An empty first unit means the form has not been computed yet, which is how static storage starts
// out.
wchar_t plain_path[executable_path_capacity];
wchar_t resolved_path[executable_path_capacity];

constexpr wchar_t long_path_prefix[] = L"\\\\?\\";
constexpr size_t long_path_prefix_length = 4;
constexpr wchar_t network_prefix[] = L"\\\\?\\UNC\\";
constexpr size_t network_prefix_length = 8;

bool starts_with(const wchar_t* text, const wchar_t* prefix, size_t length) {
  return wcsncmp(text, prefix, length) == 0;
}

}  // namespace

const wchar_t* get_executable_path(bool resolve) {
  wchar_t* cache = resolve ? resolved_path : plain_path;
  if (cache[0] != L'\0') {
    return cache;
  }
  DWORD length = sys.GetModuleFileNameW(nullptr, cache, executable_path_capacity);
  // Zero is a failure and a full buffer a path cut short: neither names this program, and an empty
  // path would be published to the application or started as the child.
  if (length == 0 || length >= executable_path_capacity) {
    // Text left here would count as a filled cache, so a path cut short is cleared.
    cache[0] = L'\0';
    abnormal_end();
  }
  // The order matters: the normalized final path has long names, so resolving after shortening
  // would undo the short form.
  if (resolve) {
    resolve_final_path(cache, executable_path_capacity, true);
    shorten_directory_part(cache, executable_path_capacity);
  }
  return cache;
}

std::optional<uint32_t> query_final_path(const wchar_t* path, wchar_t* out, uint32_t capacity) {
  // Asking for no access rights is enough to query the path, and full sharing leaves other users
  // of the file undisturbed.
  HANDLE file = sys.CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  using GetFinalPath = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
  // Looked up at run time, so a system without this function yields length 0 instead of failing to
  // start the program.
  auto get_final_path = reinterpret_cast<GetFinalPath>(reinterpret_cast<void (*)()>(
      sys.GetProcAddress(sys.GetModuleHandleA("Kernel32.dll"), "GetFinalPathNameByHandleW")));
  DWORD length = 0;
  if (get_final_path != nullptr) {
    length = get_final_path(file, out, capacity, /* FILE_NAME_NORMALIZED | VOLUME_NAME_DOS */ 0);
  }
  sys.CloseHandle(file);
  return length;
}

void resolve_final_path(wchar_t* path, uint32_t capacity, bool resolve) {
  if (!resolve) {
    return;
  }
  // The final path goes to a buffer of its own: a call that fails may have written anything, and
  // the path must then stay as it was.
  auto* final_path = static_cast<wchar_t*>(sys.malloc(capacity * sizeof(wchar_t)));
  if (final_path == nullptr) {
    abnormal_end();
  }
  std::optional<uint32_t> length = query_final_path(path, final_path, capacity);
  if (!length) {
    free(final_path);
    return;
  }
  // A successful call returns the length without the terminator, so a value equal to the capacity
  // already means that the text did not fit.
  if (*length >= capacity) {
    abnormal_end();
  }
  // With length 0 the path keeps its text, but the prefix rules below still apply to it.
  if (*length > 0) {
    wmemcpy(path, final_path, *length);
    path[*length] = L'\0';
  }
  free(final_path);
  // The colon at index 5 tells a drive path such as "\\?\C:\x" from "\\?\UNC\...", which has "N"
  // there and falls to the second branch.
  if (starts_with(path, long_path_prefix, long_path_prefix_length) && path[4] != L'\0' &&
      path[5] == L':') {
    // The ranges overlap, so this has to be a move, and the extra unit carries the terminator
    // along.
    wmemmove(path, path + long_path_prefix_length, wcslen(path) - long_path_prefix_length + 1);
  } else if (starts_with(path, network_prefix, network_prefix_length)) {
    // "\\?\UNC\server\share" becomes "\\server\share": drop six units, keep two backslashes.
    wmemmove(path + 2, path + network_prefix_length, wcslen(path) - network_prefix_length + 1);
  }
}

void shorten_directory_part(wchar_t* path, uint32_t capacity) {
  wchar_t* file_part = nullptr;
  wchar_t* last_backslash = wcsrchr(path, L'\\');
  if (last_backslash != nullptr) {
    *last_backslash = L'\0';
    // The file name is copied because the short form is written over this same buffer.
    file_part = sys.wcsdup(last_backslash + 1);
    if (file_part == nullptr) {
      abnormal_end();
    }
  }
  // With no buffer the call returns the size including the terminator; 0 means there is no short
  // form, and the directory stays as it is.
  DWORD needed = sys.GetShortPathNameW(path, nullptr, 0);
  if (needed != 0) {
    auto* short_form = static_cast<wchar_t*>(sys.malloc((needed + 1) * sizeof(wchar_t)));
    if (short_form == nullptr) {
      abnormal_end();
    }
    DWORD length = sys.GetShortPathNameW(path, short_form, needed);
    // The second call returns more than the size offered only if the short form grew between the
    // two calls.
    if (length > needed) {
      abnormal_end();
    }
    if (length != 0) {
      if (length + 1 > capacity) {
        abnormal_end();
      }
      wmemcpy(path, short_form, length);
      path[length] = L'\0';
    }
    free(short_form);
  }
  if (file_part != nullptr) {
    size_t length = wcslen(path);
    size_t file_length = wcslen(file_part);
    // Counts the backslash and the terminator: "C:\PROGRA~1" (11) and "app.exe" (7) need 11 + 1 +
    // 7 + 1 = 20 units.
    if (length + 1 + file_length + 1 > capacity) {
      abnormal_end();
    }
    path[length] = L'\\';
    wmemcpy(path + length + 1, file_part, file_length + 1);
    free(file_part);
  }
}

// Makes the next request compute each form again; pointers handed out earlier refer to these
// buffers and read as empty until then.
void executable_path_forget() {
  plain_path[0] = L'\0';
  resolved_path[0] = L'\0';
}
