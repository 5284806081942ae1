#include <map>

#include "host/host_files.h"
#include "host/pack_error.h"
#include "host/text_paths.h"
#include "host/tree_writer.h"
#include "host/windows_api.h"

namespace fs = std::filesystem;

namespace {

// The long form, so that no path length limit applies below the folder.
std::wstring long_form(const fs::path& path) {
  std::wstring text = fs::absolute(path).lexically_normal().wstring();
  for (wchar_t& c : text) {
    c = c == L'/' ? L'\\' : c;
  }
  while (text.size() > 3 && text.back() == L'\\') {
    text.pop_back();
  }
  return text.starts_with(L"\\\\") ? text : L"\\\\?\\" + text;
}

// Whether the handle is a folder and not a link or junction.
bool is_plain_folder(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info = {};
  return host_calls.GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Opens a folder itself (a link or junction as such) and holds it: without delete sharing, it can
// be neither renamed nor replaced while the handle lives. No DELETE access: under wine such a
// handle keeps the folder from being listed.
HANDLE hold_folder(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Removes the file or empty folder at `path` itself, a link as a link; a folder only while it is
// still a plain one.
void remove_item(const std::wstring& path, bool folder) {
  HANDLE handle = CreateFileW(
      path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return;
  }
  if (!folder || is_plain_folder(handle)) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
  }
  CloseHandle(handle);
}

}  // namespace

struct TreeWriter::State {
  std::wstring root;
  HANDLE root_handle = INVALID_HANDLE_VALUE;
  bool made_root = false;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string shown;
  std::map<std::wstring, HANDLE> folders;  // every folder entered below the root, held
  // What this writer made, by full path, in the order made; folders also in `folders`.
  std::vector<std::pair<std::wstring, bool /* folder */>> made;
};

TreeWriter::TreeWriter(const fs::path& root, Root how) : state_(new State) {
  state_->root = long_form(root);
  std::string shown = utf8_of(root);
  const char* verb = how == Root::create_new ? "cannot create '" : "cannot open '";
  if (how == Root::create_new) {
    // Fails on anything at the name, a link included.
    if (!CreateDirectoryW(state_->root.c_str(), nullptr)) {
      throw PackError(verb + shown + "': " + last_error_text());
    }
    state_->made_root = true;
  }
  state_->root_handle = hold_folder(state_->root);
  if (state_->root_handle == INVALID_HANDLE_VALUE || !is_plain_folder(state_->root_handle)) {
    std::string reason =
        state_->root_handle == INVALID_HANDLE_VALUE ? last_error_text() : "not a folder, or a link";
    if (state_->root_handle != INVALID_HANDLE_VALUE) {
      CloseHandle(state_->root_handle);
      state_->root_handle = INVALID_HANDLE_VALUE;
    }
    state_->made_root = false;  // what is at the name now is not known to be ours
    throw PackError(verb + shown + "': " + reason);
  }
}

TreeWriter::~TreeWriter() {
  if (state_->file != INVALID_HANDLE_VALUE) {
    CloseHandle(state_->file);
  }
  for (const auto& [path, handle] : state_->folders) {
    CloseHandle(handle);
  }
  if (state_->root_handle != INVALID_HANDLE_VALUE) {
    CloseHandle(state_->root_handle);
  }
}

bool TreeWriter::empty() const {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((state_->root + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  bool empty = true;
  do {
    std::wstring name = found.cFileName;
    empty = empty && (name == L"." || name == L"..");
  } while (empty && FindNextFileW(search, &found));
  FindClose(search);
  return empty;
}

void TreeWriter::create(const std::vector<std::string>& parts, const std::string& shown) {
  close();
  state_->shown = shown;
  std::wstring path = state_->root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path += L"\\" + path_from_utf8(parts[i]).wstring();
    if (state_->folders.count(path) != 0) {
      continue;  // held since it was first entered
    }
    bool made = CreateDirectoryW(path.c_str(), nullptr);
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) {
      throw PackError("cannot create the folder of '" + shown + "': " + last_error_text());
    }
    HANDLE folder = hold_folder(path);
    if (folder == INVALID_HANDLE_VALUE || !is_plain_folder(folder)) {
      std::string reason =
          folder == INVALID_HANDLE_VALUE ? last_error_text() : "not a folder, or a link";
      if (folder != INVALID_HANDLE_VALUE) {
        CloseHandle(folder);
      }
      throw PackError("cannot create the folder of '" + shown + "': " + reason);
    }
    state_->folders[path] = folder;
    if (made) {
      state_->made.push_back({path, true});
    }
  }
  path += L"\\" + path_from_utf8(parts.back()).wstring();
  // CREATE_NEW: a file or link already there (a name given twice, or planted) is never opened.
  state_->file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (state_->file == INVALID_HANDLE_VALUE) {
    throw PackError("cannot create '" + shown + "': " + last_error_text());
  }
  state_->made.push_back({path, false});
}

void TreeWriter::write(const char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(state_->file, data, chunk, &written, nullptr) || written == 0) {
      throw PackError("cannot write '" + state_->shown + "': " + last_error_text());
    }
    data += written;
    size -= written;
  }
}

void TreeWriter::close() {
  if (state_->file == INVALID_HANDLE_VALUE) {
    return;
  }
  HANDLE file = state_->file;
  state_->file = INVALID_HANDLE_VALUE;
  if (!CloseHandle(file)) {
    throw PackError("cannot write '" + state_->shown + "': " + last_error_text());
  }
}

void TreeWriter::remove_made() noexcept {
  if (state_->file != INVALID_HANDLE_VALUE) {
    CloseHandle(state_->file);
    state_->file = INVALID_HANDLE_VALUE;
  }
  // The folders above each item are held, so its path still leads where it led when made; a
  // folder's own hold goes just before its removal, the deepest first.
  for (auto it = state_->made.rbegin(); it != state_->made.rend(); ++it) {
    const auto& [path, folder] = *it;
    if (folder) {
      CloseHandle(state_->folders[path]);
      state_->folders.erase(path);
    }
    remove_item(path, folder);
  }
  state_->made.clear();
  if (state_->made_root && state_->root_handle != INVALID_HANDLE_VALUE) {
    for (const auto& [path, handle] : state_->folders) {
      CloseHandle(handle);
    }
    state_->folders.clear();
    CloseHandle(state_->root_handle);
    state_->root_handle = INVALID_HANDLE_VALUE;
    remove_item(state_->root, true);
    state_->made_root = false;
  }
}
