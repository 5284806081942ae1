#include "platform/system.h"

namespace {

// Importing shell32 loads it, user32, gdi32 and more into every process, and only the profile
// folder needs it, so it is loaded on first use, from System32 only. The same holds for bcrypt (the
// random name) and user32 (the session-end window). Only the main thread calls these, except
// user32's functions, which only the session-end window's thread calls.
HMODULE shell32 = nullptr;
HMODULE bcrypt = nullptr;
// For the five window and message wrappers. Its one calling thread is what lets it go without a
// lock.
HMODULE user32 = nullptr;
// The failure's message box may come on any thread, while the session-end window's thread may be
// loading user32 for itself: a handle of its own, so that the two never write one variable.
HMODULE user32_for_box = nullptr;

// Returns the named function, or null when the library does not load or lacks it. `Function` must
// be the exact pointer type, calling convention included, since nothing checks it against the
// name; the wrappers take it from the header's declaration with `decltype`, which creates no
// import by itself.
template <typename Function>
Function library_function(HMODULE& module, const wchar_t* library, const char* name) {
  // Only success is remembered: after a failed load the handle is still null, so the next call
  // tries again. The test and the store are not atomic, hence each handle's rule about its calling
  // threads.
  if (module == nullptr) {
    // The handle is never freed here, so the addresses found through it stay valid until the
    // process ends.
    module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  // Looked up on each call, as only the module is cached. When either step fails, the thread's
  // last error is the loader's, which a caller that reports GetLastError then shows.
  FARPROC found = module == nullptr ? nullptr : GetProcAddress(module, name);
  // The step through `void (*)()` is the form GCC's check on casts between function types accepts.
  // Null stays null.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

HRESULT WINAPI SHGetFolderPathW_on_first_use(HWND window, int folder, HANDLE token, DWORD flags,
                                             LPWSTR path) {
  auto function =
      library_function<decltype(&::SHGetFolderPathW)>(shell32, L"shell32.dll", "SHGetFolderPathW");
  // E_FAIL because 0 would be S_OK, and the caller would then use a `path` that nobody has
  // written.
  return function == nullptr ? E_FAIL : function(window, folder, token, flags, path);
}

// The token's user and a handle's owner are asked of ntdll, which every process has mapped:
// loading advapi32 for them costs wine milliseconds, at every later start in cache mode too.
template <typename Function>
Function ntdll_function(const char* name) {
  FARPROC found = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name);
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

using NtStatus = LONG;
constexpr NtStatus status_buffer_too_small = static_cast<NtStatus>(0xC0000023);

// The Win32 form of a failed call's status, as the last error (and the result).
DWORD failed_with(NtStatus status) {
  using ToDosError = ULONG(WINAPI*)(NtStatus);
  auto convert = ntdll_function<ToDosError>("RtlNtStatusToDosError");
  DWORD code = convert == nullptr ? ERROR_GEN_FAILURE : convert(status);
  SetLastError(code);
  return code;
}

BOOL WINAPI OpenProcessToken_from_ntdll(HANDLE process, DWORD access, PHANDLE token) {
  using Open = NtStatus(WINAPI*)(HANDLE, ACCESS_MASK, PHANDLE);
  auto open = ntdll_function<Open>("NtOpenProcessToken");
  if (open == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  NtStatus status = open(process, access, token);
  return status >= 0 ? TRUE : (failed_with(status), FALSE);
}

BOOL WINAPI GetTokenInformation_from_ntdll(HANDLE token, TOKEN_INFORMATION_CLASS information,
                                           LPVOID buffer, DWORD size, PDWORD needed) {
  using Query = NtStatus(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  auto query = ntdll_function<Query>("NtQueryInformationToken");
  if (query == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  NtStatus status = query(token, information, buffer, size, needed);
  if (status < 0) {
    failed_with(status);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// For a handle only (the one way the launcher asks): the self-relative descriptor in memory that
// LocalFree releases, and the parts asked for pointing into it.
DWORD WINAPI GetSecurityInfo_from_ntdll(HANDLE handle, SE_OBJECT_TYPE, SECURITY_INFORMATION asked,
                                        PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                        PSECURITY_DESCRIPTOR* descriptor) {
  using Query =
      NtStatus(WINAPI*)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, PULONG);
  auto query = ntdll_function<Query>("NtQuerySecurityObject");
  if (query == nullptr || descriptor == nullptr) {
    return ERROR_PROC_NOT_FOUND;
  }
  ULONG needed = 0;
  NtStatus status = query(handle, asked, nullptr, 0, &needed);
  void* memory = nullptr;
  for (int attempt = 0; attempt < 4 && status == status_buffer_too_small; ++attempt) {
    LocalFree(memory);
    memory = LocalAlloc(LMEM_FIXED, needed);
    if (memory == nullptr) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    status = query(handle, asked, memory, needed, &needed);
  }
  if (status < 0 || memory == nullptr) {
    LocalFree(memory);
    return status < 0 ? failed_with(status) : ERROR_GEN_FAILURE;
  }
  const auto* relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(memory);
  auto* base = static_cast<unsigned char*>(memory);
  auto part = [&](DWORD offset) -> void* { return offset == 0 ? nullptr : base + offset; };
  if (owner != nullptr) {
    *owner = part(relative->Owner);
  }
  if (group != nullptr) {
    *group = part(relative->Group);
  }
  if (dacl != nullptr) {
    *dacl = (relative->Control & SE_DACL_PRESENT) != 0 ? static_cast<PACL>(part(relative->Dacl))
                                                       : nullptr;
  }
  if (sacl != nullptr) {
    *sacl = (relative->Control & SE_SACL_PRESENT) != 0 ? static_cast<PACL>(part(relative->Sacl))
                                                       : nullptr;
  }
  *descriptor = memory;
  return ERROR_SUCCESS;
}

NTSTATUS WINAPI BCryptGenRandom_on_first_use(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size,
                                             ULONG flags) {
  auto function =
      library_function<decltype(&::BCryptGenRandom)>(bcrypt, L"bcrypt.dll", "BCryptGenRandom");
  // STATUS_NOT_FOUND: there is no generator to ask.
  return function == nullptr ? static_cast<NTSTATUS>(0xC0000225)
                             : function(algorithm, buffer, size, flags);
}

// A class that cannot be registered makes no window; the thread that asked gives up quietly.
ATOM WINAPI RegisterClassW_on_first_use(const WNDCLASSW* window_class) {
  auto function =
      library_function<decltype(&::RegisterClassW)>(user32, L"user32.dll", "RegisterClassW");
  return function == nullptr ? 0 : function(window_class);
}

HWND WINAPI CreateWindowExW_on_first_use(DWORD extended_style, LPCWSTR class_name, LPCWSTR title,
                                         DWORD style, int x, int y, int width, int height,
                                         HWND parent, HMENU menu, HINSTANCE instance, LPVOID data) {
  auto function =
      library_function<decltype(&::CreateWindowExW)>(user32, L"user32.dll", "CreateWindowExW");
  // The system calls the window procedure before this returns, so a procedure that uses
  // `DefWindowProcW` from the table comes back into `library_function` on the same thread, with
  // `user32` already set.
  return function == nullptr ? nullptr
                             : function(extended_style, class_name, title, style, x, y, width,
                                        height, parent, menu, instance, data);
}

BOOL WINAPI GetMessageW_on_first_use(LPMSG message, HWND window, UINT first, UINT last) {
  auto function = library_function<decltype(&::GetMessageW)>(user32, L"user32.dll", "GetMessageW");
  // GetMessageW has three outcomes: above 0 for a message, 0 for WM_QUIT, -1 for an error. As -1
  // counts as true, a loop must test for `> 0`; one that tests only for non-zero would spin here
  // on a message never filled in.
  return function == nullptr ? -1 : function(message, window, first, last);
}

LRESULT WINAPI DispatchMessageW_on_first_use(const MSG* message) {
  auto function =
      library_function<decltype(&::DispatchMessageW)>(user32, L"user32.dll", "DispatchMessageW");
  // The message is dropped; 0 is also an ordinary result of a window procedure, so the caller
  // cannot tell.
  return function == nullptr ? 0 : function(message);
}

LRESULT WINAPI DefWindowProcW_on_first_use(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto function =
      library_function<decltype(&::DefWindowProcW)>(user32, L"user32.dll", "DefWindowProcW");
  // For WM_NCCREATE a 0 makes the window's creation fail.
  return function == nullptr ? 0 : function(window, message, w, l);
}

// The first of the three wrappers on `user32_for_box`. If the window's thread has loaded user32
// already, the load here yields the same module and only raises its reference count.
HWINSTA WINAPI GetProcessWindowStation_on_first_use() {
  auto function = library_function<decltype(&::GetProcessWindowStation)>(
      user32_for_box, L"user32.dll", "GetProcessWindowStation");
  return function == nullptr ? nullptr : function();
}

BOOL WINAPI GetUserObjectInformationW_on_first_use(HANDLE object, int index, PVOID information,
                                                   DWORD size, LPDWORD needed) {
  auto function = library_function<decltype(&::GetUserObjectInformationW)>(
      user32_for_box, L"user32.dll", "GetUserObjectInformationW");
  return function == nullptr ? FALSE : function(object, index, information, size, needed);
}

int WINAPI MessageBoxW_on_first_use(HWND owner, LPCWSTR text, LPCWSTR title, UINT type) {
  auto function =
      library_function<decltype(&::MessageBoxW)>(user32_for_box, L"user32.dll", "MessageBoxW");
  // MessageBoxW's own failure value; its button codes start at 1 (IDOK), so 0 is never taken for
  // an answer.
  return function == nullptr ? 0 : function(owner, text, title, type);
}

}  // namespace

// Filled by name, so that two entries of the same type can never be swapped by a reordering.
SystemCalls sys = {
    .SetDllDirectoryW = ::SetDllDirectoryW,
    .SetDefaultDllDirectories = ::SetDefaultDllDirectories,
    .AddDllDirectory = ::AddDllDirectory,
    .LoadLibraryExW = ::LoadLibraryExW,
    .GetProcAddress = ::GetProcAddress,
    .GetModuleHandleA = ::GetModuleHandleA,
    .OpenProcess = ::OpenProcess,
    .K32GetModuleFileNameExW = ::K32GetModuleFileNameExW,
    .GetCurrentProcessId = ::GetCurrentProcessId,
    .CreateProcessW = ::CreateProcessW,
    .WaitForSingleObject = ::WaitForSingleObject,
    .GetExitCodeProcess = ::GetExitCodeProcess,
    .ResumeThread = ::ResumeThread,
    .GetProcessTimes = ::GetProcessTimes,
    .CreateJobObjectW = ::CreateJobObjectW,
    .SetInformationJobObject = ::SetInformationJobObject,
    .AssignProcessToJobObject = ::AssignProcessToJobObject,
    .QueryInformationJobObject = ::QueryInformationJobObject,
    .OpenJobObjectW = ::OpenJobObjectW,
    .SetErrorMode = ::SetErrorMode,
    .TerminateProcess = ::TerminateProcess,
    .CloseHandle = ::CloseHandle,
    .DuplicateHandle = ::DuplicateHandle,
    .SetConsoleCtrlHandler = ::SetConsoleCtrlHandler,
    .GetStdHandle = ::GetStdHandle,
    .GetFileType = ::GetFileType,
    .GetCommandLineW = ::GetCommandLineW,
    .Sleep = ::Sleep,
    .GetTickCount64 = ::GetTickCount64,
    .CreateThread = ::CreateThread,
    .CreateEventW = ::CreateEventW,
    .OpenEventW = ::OpenEventW,
    .SetEvent = ::SetEvent,
    .AcquireSRWLockExclusive = ::AcquireSRWLockExclusive,
    .GetProcessAffinityMask = ::GetProcessAffinityMask,
    .RegisterClassW = RegisterClassW_on_first_use,
    .CreateWindowExW = CreateWindowExW_on_first_use,
    .GetMessageW = GetMessageW_on_first_use,
    .DispatchMessageW = DispatchMessageW_on_first_use,
    .DefWindowProcW = DefWindowProcW_on_first_use,
    .GetProcessWindowStation = GetProcessWindowStation_on_first_use,
    .GetUserObjectInformationW = GetUserObjectInformationW_on_first_use,
    .MessageBoxW = MessageBoxW_on_first_use,
    .GetModuleFileNameW = ::GetModuleFileNameW,
    .GetShortPathNameW = ::GetShortPathNameW,
    .GetFullPathNameW = ::GetFullPathNameW,
    .CreateDirectoryW = ::CreateDirectoryW,
    .CreateFileW = ::CreateFileW,
    .WriteFile = ::WriteFile,
    .SetEndOfFile = ::SetEndOfFile,
    .ReadFile = ::ReadFile,
    .FlushFileBuffers = ::FlushFileBuffers,
    .GetFileAttributesW = ::GetFileAttributesW,
    .GetFileAttributesExW = ::GetFileAttributesExW,
    .SetFileAttributesW = ::SetFileAttributesW,
    .DeleteFileW = ::DeleteFileW,
    .RemoveDirectoryW = ::RemoveDirectoryW,
    .FindFirstFileExW = ::FindFirstFileExW,
    .FindNextFileW = ::FindNextFileW,
    .FindClose = ::FindClose,
    .MoveFileExW = ::MoveFileExW,
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
    .GetFileInformationByHandleEx = ::GetFileInformationByHandleEx,
    .GetFileSizeEx = ::GetFileSizeEx,
    .CreateFileMappingW = ::CreateFileMappingW,
    .MapViewOfFile = ::MapViewOfFile,
    .GetFinalPathNameByHandleW = ::GetFinalPathNameByHandleW,
    .OpenProcessToken = OpenProcessToken_from_ntdll,
    .GetTokenInformation = GetTokenInformation_from_ntdll,
    .GetSecurityInfo = GetSecurityInfo_from_ntdll,
    .GetEnvironmentVariableW = ::GetEnvironmentVariableW,
    .SetEnvironmentVariableW = ::SetEnvironmentVariableW,
    .GetTempPathW = ::GetTempPathW,
    .SHGetFolderPathW = SHGetFolderPathW_on_first_use,
    .GetSystemTimeAsFileTime = ::GetSystemTimeAsFileTime,
    .BCryptGenRandom = BCryptGenRandom_on_first_use,
    .FormatMessageA = ::FormatMessageA,
    .malloc = ::malloc,
    .free = ::free,
    .wcsdup = ::_wcsdup,
    .ZSTD_createDCtx_advanced = ::ZSTD_createDCtx_advanced,
};
