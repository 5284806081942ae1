#include "platform/system.h"

namespace {

// Importing shell32 loads it, user32, gdi32 and more into every process, and only the profile
// folder needs it, so it is loaded on first use, from System32 only. The same holds for advapi32
// (the private directory's access list, the sweep), bcrypt (the random name) and user32 (the
// session-end window). Only the main thread calls these, except user32's functions, which only the
// session-end window's thread calls.
HMODULE shell32 = nullptr;
HMODULE advapi32 = nullptr;
HMODULE bcrypt = nullptr;
HMODULE user32 = nullptr;
// The failure's message box may come on any thread, while the session-end window's thread may be
// loading user32 for itself: a handle of its own, so that the two never write one variable.
HMODULE user32_for_box = nullptr;

template <typename Function>
Function library_function(HMODULE& module, const wchar_t* library, const char* name) {
  if (module == nullptr) {
    module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  FARPROC found = module == nullptr ? nullptr : GetProcAddress(module, name);
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

HRESULT WINAPI SHGetFolderPathW_on_first_use(HWND window, int folder, HANDLE token, DWORD flags,
                                             LPWSTR path) {
  auto function =
      library_function<decltype(&::SHGetFolderPathW)>(shell32, L"shell32.dll", "SHGetFolderPathW");
  return function == nullptr ? E_FAIL : function(window, folder, token, flags, path);
}

BOOL WINAPI OpenProcessToken_on_first_use(HANDLE process, DWORD access, PHANDLE token) {
  auto function = library_function<decltype(&::OpenProcessToken)>(advapi32, L"advapi32.dll",
                                                                  "OpenProcessToken");
  return function == nullptr ? FALSE : function(process, access, token);
}

BOOL WINAPI GetTokenInformation_on_first_use(HANDLE token, TOKEN_INFORMATION_CLASS information,
                                             LPVOID buffer, DWORD size, PDWORD needed) {
  auto function = library_function<decltype(&::GetTokenInformation)>(advapi32, L"advapi32.dll",
                                                                     "GetTokenInformation");
  return function == nullptr ? FALSE : function(token, information, buffer, size, needed);
}

DWORD WINAPI GetSecurityInfo_on_first_use(HANDLE handle, SE_OBJECT_TYPE type,
                                          SECURITY_INFORMATION information, PSID* owner,
                                          PSID* group, PACL* dacl, PACL* sacl,
                                          PSECURITY_DESCRIPTOR* descriptor) {
  auto function =
      library_function<decltype(&::GetSecurityInfo)>(advapi32, L"advapi32.dll", "GetSecurityInfo");
  return function == nullptr
             ? ERROR_PROC_NOT_FOUND
             : function(handle, type, information, owner, group, dacl, sacl, descriptor);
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
  return function == nullptr ? nullptr
                             : function(extended_style, class_name, title, style, x, y, width,
                                        height, parent, menu, instance, data);
}

BOOL WINAPI GetMessageW_on_first_use(LPMSG message, HWND window, UINT first, UINT last) {
  auto function = library_function<decltype(&::GetMessageW)>(user32, L"user32.dll", "GetMessageW");
  return function == nullptr ? -1 : function(message, window, first, last);
}

LRESULT WINAPI DispatchMessageW_on_first_use(const MSG* message) {
  auto function =
      library_function<decltype(&::DispatchMessageW)>(user32, L"user32.dll", "DispatchMessageW");
  return function == nullptr ? 0 : function(message);
}

LRESULT WINAPI DefWindowProcW_on_first_use(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto function =
      library_function<decltype(&::DefWindowProcW)>(user32, L"user32.dll", "DefWindowProcW");
  return function == nullptr ? 0 : function(window, message, w, l);
}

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
    .ReadFile = ::ReadFile,
    .FlushFileBuffers = ::FlushFileBuffers,
    .GetFileAttributesW = ::GetFileAttributesW,
    .SetFileAttributesW = ::SetFileAttributesW,
    .DeleteFileW = ::DeleteFileW,
    .RemoveDirectoryW = ::RemoveDirectoryW,
    .FindFirstFileExW = ::FindFirstFileExW,
    .FindNextFileW = ::FindNextFileW,
    .FindClose = ::FindClose,
    .MoveFileExW = ::MoveFileExW,
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
    .CreateFileMappingW = ::CreateFileMappingW,
    .MapViewOfFile = ::MapViewOfFile,
    .GetFinalPathNameByHandleW = ::GetFinalPathNameByHandleW,
    .OpenProcessToken = OpenProcessToken_on_first_use,
    .GetTokenInformation = GetTokenInformation_on_first_use,
    .GetSecurityInfo = GetSecurityInfo_on_first_use,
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
