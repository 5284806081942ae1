#include "platform/system.h"

namespace {

// shell32 brings user32, gdi32 and more into every process that imports it, and only the parent
// role needs it (the child's argument vector, the {HOME} folder), so it is loaded on first use.
// Only the main thread calls these.
HMODULE shell32 = nullptr;

FARPROC shell32_function(const char* name) {
  if (shell32 == nullptr) {
    shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  return shell32 == nullptr ? nullptr : GetProcAddress(shell32, name);
}

template <typename Function>
Function lookup(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(shell32_function(name)));
}

LPWSTR* WINAPI lazy_CommandLineToArgvW(LPCWSTR command_line, int* count) {
  auto function = lookup<decltype(&::CommandLineToArgvW)>("CommandLineToArgvW");
  return function == nullptr ? nullptr : function(command_line, count);
}

HRESULT WINAPI lazy_SHGetFolderPathW(HWND window, int folder, HANDLE token, DWORD flags,
                                     LPWSTR path) {
  auto function = lookup<decltype(&::SHGetFolderPathW)>("SHGetFolderPathW");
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
    ::SetConsoleCtrlHandler,
    ::GetStdHandle,
    ::GetCommandLineW,
    lazy_CommandLineToArgvW,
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
    ::GetEnvironmentVariableW,
    ::SetEnvironmentVariableW,
    ::GetTempPathW,
    lazy_SHGetFolderPathW,
    ::QueryPerformanceCounter,
    ::GetSystemTimeAsFileTime,
    ::FormatMessageA,
    ::malloc,
    ::_wcsdup,
    ::ZSTD_createDCtx,
};
