#include "platform/system.h"

namespace {

// Importing shell32 loads it, user32, gdi32 and more into every process, and only the parent role
// needs it (the child's argument vector, the profile folder), so it is loaded on first use, from
// System32 only. Only the main thread calls these.
HMODULE shell32 = nullptr;

template <typename Function>
Function shell32_function(const char* name) {
  if (shell32 == nullptr) {
    shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  FARPROC found = shell32 == nullptr ? nullptr : GetProcAddress(shell32, name);
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// A failed load leaves its code for GetLastError, which the caller reports.
LPWSTR* WINAPI CommandLineToArgvW_on_first_use(LPCWSTR command_line, int* count) {
  auto function = shell32_function<decltype(&::CommandLineToArgvW)>("CommandLineToArgvW");
  return function == nullptr ? nullptr : function(command_line, count);
}

HRESULT WINAPI SHGetFolderPathW_on_first_use(HWND window, int folder, HANDLE token, DWORD flags,
                                             LPWSTR path) {
  auto function = shell32_function<decltype(&::SHGetFolderPathW)>("SHGetFolderPathW");
  return function == nullptr ? E_FAIL : function(window, folder, token, flags, path);
}

}  // namespace

SystemCalls sys = {
    ::SetDllDirectoryW,
    ::AddDllDirectory,
    ::LoadLibraryExW,
    ::GetProcAddress,
    ::GetModuleHandleA,
    ::OpenProcess,
    ::K32GetModuleFileNameExW,
    ::GetCurrentProcessId,
    ::CreateProcessW,
    ::WaitForSingleObject,
    ::GetExitCodeProcess,
    ::TerminateProcess,
    ::CloseHandle,
    ::DuplicateHandle,
    ::GetProcessTimes,
    ::SetConsoleCtrlHandler,
    ::GetStdHandle,
    ::GetCommandLineW,
    CommandLineToArgvW_on_first_use,
    ::Sleep,
    ::GetModuleFileNameW,
    ::GetShortPathNameW,
    ::GetFullPathNameW,
    ::CreateDirectoryW,
    ::CreateFileW,
    ::WriteFile,
    ::GetFileAttributesW,
    ::SetFileAttributesW,
    ::DeleteFileW,
    ::RemoveDirectoryW,
    ::FindFirstFileExW,
    ::FindNextFileW,
    ::FindClose,
    ::MoveFileExW,
    ::GetEnvironmentVariableW,
    ::SetEnvironmentVariableW,
    ::GetTempPathW,
    SHGetFolderPathW_on_first_use,
    ::QueryPerformanceCounter,
    ::GetSystemTimeAsFileTime,
    ::FormatMessageA,
    ::malloc,
    ::_wcsdup,
    ::ZSTD_createDCtx,
};
