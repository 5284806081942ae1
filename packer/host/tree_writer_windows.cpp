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
  return text.starts_with(L"\\\\") ? text : L"\\\\?\\" + text;
}

// Whether the handle is a folder and not a link or junction.
bool is_plain_folder(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info = {};
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

HANDLE open_folder(const std::wstring& path) {
  // Without delete sharing, so that the folder cannot be renamed or replaced while it is held.
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

struct TreeWriter::State {
  std::wstring root;
  HANDLE root_handle = INVALID_HANDLE_VALUE;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string shown;
};

TreeWriter::TreeWriter(const fs::path& root) : state_(new State) {
  state_->root = long_form(root);
  state_->root_handle = open_folder(state_->root);
  if (state_->root_handle == INVALID_HANDLE_VALUE || !is_plain_folder(state_->root_handle)) {
    throw PackError("cannot open '" + utf8_of(root) + "': " +
                    (state_->root_handle == INVALID_HANDLE_VALUE ? last_error_text()
                                                                 : "not a folder, or a link"));
  }
}

TreeWriter::~TreeWriter() {
  if (state_->file != INVALID_HANDLE_VALUE) {
    CloseHandle(state_->file);
  }
  CloseHandle(state_->root_handle);
}

void TreeWriter::create(const std::vector<std::string>& parts, const std::string& shown) {
  close();
  state_->shown = shown;
  std::wstring path = state_->root;
  std::vector<HANDLE> held;  // each folder on the way, held until the file exists
  auto release = [&] {
    for (HANDLE h : held) {
      CloseHandle(h);
    }
  };
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path += L"\\" + path_from_utf8(parts[i]).wstring();
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      std::string reason = last_error_text();
      release();
      throw PackError("cannot create the folder of '" + shown + "': " + reason);
    }
    HANDLE folder = open_folder(path);
    if (folder == INVALID_HANDLE_VALUE || !is_plain_folder(folder)) {
      std::string reason =
          folder == INVALID_HANDLE_VALUE ? last_error_text() : "not a folder, or a link";
      if (folder != INVALID_HANDLE_VALUE) {
        CloseHandle(folder);
      }
      release();
      throw PackError("cannot create the folder of '" + shown + "': " + reason);
    }
    held.push_back(folder);
  }
  path += L"\\" + path_from_utf8(parts.back()).wstring();
  // CREATE_NEW: a file or link already there (a name given twice, or planted) is never opened.
  state_->file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  std::string reason = state_->file == INVALID_HANDLE_VALUE ? last_error_text() : "";
  release();
  if (state_->file == INVALID_HANDLE_VALUE) {
    throw PackError("cannot create '" + shown + "': " + reason);
  }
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
