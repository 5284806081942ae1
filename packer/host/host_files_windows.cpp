#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "host/host_files.h"
#include "host/pack_error.h"
#include "host/text_paths.h"
#include "host/windows_api.h"

namespace fs = std::filesystem;

namespace {

std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast; LocalFree gives it back. IGNORE_INSERTS leaves placeholders such as %1 as they are,
  // since no arguments are passed.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  LocalFree(text);
  // System messages end in a full stop and a line break, which would split a one-line reason:
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L'.' || message.back() == L' ')) {
    message.pop_back();
  }
  if (message.empty()) {
    return "error " + std::to_string(code);
  }
  return utf8_of(fs::path(message));
}

// A handle closed when the object goes.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, other Win32 calls as null; neither may be
  // closed.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE open_for_reading(const fs::path& path) {
  // Directories open only with backup semantics, so that they can be told apart afterwards.
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  // The high half is widened before the shift, which would otherwise overflow 32 bits: high 1 and
  // low 2 give 0x100000002. The index is unique only within a volume, so the serial number goes
  // with it.
  return FileIdentity{info.dwVolumeSerialNumber,
                      uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

}  // namespace

HostCalls host_calls = {
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
};

std::string last_error_text() { return error_text(GetLastError()); }

InputFile::InputFile(const fs::path& path, const std::string& what)
    : failure_("cannot read " + what + " '" + utf8_of(path) + "': ") {
  HANDLE file = open_for_reading(path);
  if (file == INVALID_HANDLE_VALUE) {
    fail(last_error_text());
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  const char* problem = nullptr;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) {
    problem = "not a regular file";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    problem = "it is a folder";
  }
  if (problem != nullptr) {
    CloseHandle(file);
    fail(problem);
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  size_ = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
}

InputFile::~InputFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

size_t InputFile::read_some_at(uint64_t offset, void* data, size_t count) {
  auto* out = static_cast<char*>(data);
  size_t done = 0;
  while (done < count) {
    // The offset goes with each read, so that no file position is shared between reads.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD want = static_cast<DWORD>(std::min<size_t>(count - done, 1 << 30));
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out + done, want, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) {
        break;
      }
      fail(last_error_text());
    }
    if (got == 0) {
      break;
    }
    done += got;
  }
  return done;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  // Access 0 asks for attributes only, so a file that may not be read can still be identified.
  Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) {
    return std::nullopt;
  }
  return identity_of(info);
}

FileIdentity readable_file_identity(const fs::path& path, const std::string& shown) {
  // Opening for reading is the test itself: unlike file_identity, this fails on a file that cannot
  // be read.
  Handle file(open_for_reading(path));
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) {
    throw PackError("cannot read '" + shown + "': " + last_error_text());
  }
  return identity_of(info);
}

bool is_link(const fs::path& path) {
  // The item itself: a junction or symbolic link is opened as such, not followed.
  Handle item(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info = {};
  return item.valid() && host_calls.GetFileInformationByHandle(item.get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

OutputFile create_new_file(const fs::path& path) {
  // CREATE_NEW never opens what is there, and a link there counts as there.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw PackError("cannot write '" + utf8_of(path) + "': " + last_error_text());
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
  if (file == nullptr) {
    // Once _open_osfhandle succeeds the descriptor owns the handle, and _close closes both; before
    // that the handle is closed directly. Doing both would close it twice.
    fd < 0 ? CloseHandle(handle) : _close(fd);
    throw PackError("cannot write '" + utf8_of(path) + "': cannot open it as a stream");
  }
  return OutputFile(file);
}

bool seek_output(FILE* file, uint64_t offset) {
  // long has 32 bits on Windows, so plain fseek could not reach offsets from 2 GiB on.
  return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
}

std::optional<std::string> folder_write_problem(const fs::path&) {
  // Access lists decide on Windows, and only an attempt tells; the staged file's creation does.
  return std::nullopt;
}

unsigned long current_process_id() { return GetCurrentProcessId(); }
