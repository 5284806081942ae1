#include "files/tree_removal.h"

#include <cwchar>

#include "files/long_path.h"
#include "platform/system.h"
#include "text/bounded_text.h"

namespace {

// The long-path form ("\\?\C:\..." or "\\?\UNC\server\share\...") reaches every path the launcher
// or the application can write, beyond MAX_PATH.
constexpr size_t long_path_capacity = 32768;
// Levels below this depth are left in place: each level costs a frame on the stack of whichever
// thread cleans up.
constexpr int max_removal_depth = 4096;

struct LongPath {
  wchar_t text[long_path_capacity];
  size_t length = 0;

  bool set(const wchar_t* path) {
    bool fits = to_long_form(path, text, long_path_capacity);
    length = wcslen(text);
    return fits;
  }
  bool append(const wchar_t* part) {
    BoundedText out = {text, long_path_capacity, length};
    bool fits = append_if_fits(out, part, wcslen(part));
    length = out.length;
    return fits;
  }
  void truncate(size_t new_length) {
    length = new_length;
    text[length] = L'\0';
  }
};

bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// Removes one file, link or empty directory; a read-only one loses that attribute first.
bool remove_single(const LongPath& path, DWORD attributes, BOOL(WINAPI* remove)(LPCWSTR)) {
  if (remove(path.text)) {
    return true;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  sys.SetFileAttributesW(path.text, attributes & ~FILE_ATTRIBUTE_READONLY);
  return remove(path.text) != 0;
}

bool remove_entry(LongPath& path, DWORD attributes, int depth, ULONGLONG deadline);

bool past(ULONGLONG deadline) { return deadline != 0 && sys.GetTickCount64() >= deadline; }

// Removes what the directory at `path` (a real directory, not a link) holds, as far as it can
// before `deadline` (GetTickCount64's count; 0: none). True when it is empty.
bool remove_directory_contents(LongPath& path, int depth, ULONGLONG deadline) {
  if (depth >= max_removal_depth) {
    return false;
  }
  size_t base = path.length;
  if (!path.append(L"\\*")) {
    return false;
  }
  WIN32_FIND_DATAW found;
  HANDLE search =
      sys.FindFirstFileExW(path.text, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  path.truncate(base);
  if (search == INVALID_HANDLE_VALUE) {
    // Some file systems list no "." and ".." entries: an empty directory has no first entry.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  bool emptied = true;
  do {
    const wchar_t* name = found.cFileName;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) {
      continue;
    }
    if (past(deadline)) {
      emptied = false;
      break;
    }
    if (!path.append(L"\\") || !path.append(name) ||
        !remove_entry(path, found.dwFileAttributes, depth + 1, deadline)) {
      emptied = false;
    }
    path.truncate(base);
  } while (sys.FindNextFileW(search, &found));
  sys.FindClose(search);
  return emptied;
}

bool remove_entry(LongPath& path, DWORD attributes, int depth, ULONGLONG deadline) {
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory && !is_link(attributes)) {
    remove_directory_contents(path, depth, deadline);
    return remove_single(path, attributes, sys.RemoveDirectoryW);
  }
  // A link to a directory is removed as a directory entry; its target is never entered.
  return remove_single(path, attributes, directory ? sys.RemoveDirectoryW : sys.DeleteFileW);
}

DWORD attributes_of(const LongPath& path) { return sys.GetFileAttributesW(path.text); }

bool is_directory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// One deletion attempt on a tree whose root has `attributes`; only a directory (or a link to one)
// is ever removed at the root.
bool remove_tree(LongPath& root, DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  return is_directory(attributes) && remove_entry(root, attributes, 0, /* no deadline */ 0);
}

// Removes the directory at `root` through `pin`, a handle on it that does not share deletion: it
// is emptied while the handle keeps it from being renamed, so that its path leads to it and to
// nothing put in its place; then the handle is closed, and from then on the name is only ever
// removed, never entered (a link put there goes as a link). Up to `attempts` attempts, with
// `deletion_pause_ms` between them, and none begun after `deadline` (GetTickCount64's count; 0:
// none). True when nothing is left at the name.
bool remove_pinned_tree(LongPath& root, HANDLE pin, int attempts, ULONGLONG deadline) {
  int attempt = 1;
  while (!remove_directory_contents(root, 0, deadline) && attempt < attempts && !past(deadline)) {
    sys.Sleep(deletion_pause_ms);
    ++attempt;
  }
  sys.CloseHandle(pin);
  for (;; ++attempt) {
    DWORD attributes = attributes_of(root);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return true;
    }
    if (!is_directory(attributes) || remove_single(root, attributes, sys.RemoveDirectoryW)) {
      return is_directory(attributes);
    }
    if (attempt >= attempts || past(deadline)) {
      return false;
    }
    sys.Sleep(deletion_pause_ms);
  }
}

}  // namespace

bool remove_directory_tree(const wchar_t* directory) {
  LongPath root;
  return root.set(directory) && remove_tree(root, attributes_of(root));
}

bool remove_pinned_directory_tree(const wchar_t* directory, HANDLE pin, ULONGLONG deadline) {
  LongPath root;
  if (!root.set(directory)) {
    sys.CloseHandle(pin);
    return false;
  }
  return remove_pinned_tree(root, pin, 1, deadline);
}

void remove_directory_until_gone(const wchar_t* directory, HANDLE pin) {
  LongPath root;
  if (!root.set(directory)) {
    if (pin != nullptr) {
      sys.CloseHandle(pin);
    }
    return;
  }
  if (pin != nullptr) {
    remove_pinned_tree(root, pin, deletion_attempts, /* no deadline */ 0);
    return;
  }
  DWORD attributes = attributes_of(root);
  remove_tree(root, attributes);
  for (int attempt = 1; attempt < deletion_attempts; ++attempt) {
    attributes = attributes_of(root);
    if (!is_directory(attributes)) {
      break;
    }
    sys.Sleep(deletion_pause_ms);
    remove_tree(root, attributes);
  }
}
