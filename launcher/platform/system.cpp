#include "platform/system.h"

namespace {

// Importing shell32 or user32 loads them, gdi32 and more into every process, and only the parent
// role needs them (the child's argument vector, the profile folder, the session-end window), so
// they are loaded on first use, from System32 only. Only the main thread calls shell32's functions,
// only the session-end window's thread user32's.
HMODULE shell32 = nullptr;
HMODULE user32 = nullptr;

template <typename Function>
Function system_function(HMODULE& module, const wchar_t* file, const char* name) {
  if (module == nullptr) {
    module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  FARPROC found = module == nullptr ? nullptr : GetProcAddress(module, name);
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

template <typename Function>
Function shell32_function(const char* name) {
  return system_function<Function>(shell32, L"shell32.dll", name);
}

template <typename Function>
Function user32_function(const char* name) {
  return system_function<Function>(user32, L"user32.dll", name);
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

// A class that cannot be registered makes no window; the thread that asked gives up quietly.
ATOM WINAPI RegisterClassW_on_first_use(const WNDCLASSW* window_class) {
  auto function = user32_function<decltype(&::RegisterClassW)>("RegisterClassW");
  return function == nullptr ? 0 : function(window_class);
}

HWND WINAPI CreateWindowExW_on_first_use(DWORD extended_style, LPCWSTR class_name, LPCWSTR title,
                                         DWORD style, int x, int y, int width, int height,
                                         HWND parent, HMENU menu, HINSTANCE instance, LPVOID data) {
  auto function = user32_function<decltype(&::CreateWindowExW)>("CreateWindowExW");
  return function == nullptr ? nullptr
                             : function(extended_style, class_name, title, style, x, y, width,
                                        height, parent, menu, instance, data);
}

BOOL WINAPI GetMessageW_on_first_use(LPMSG message, HWND window, UINT first, UINT last) {
  auto function = user32_function<decltype(&::GetMessageW)>("GetMessageW");
  return function == nullptr ? -1 : function(message, window, first, last);
}

LRESULT WINAPI DispatchMessageW_on_first_use(const MSG* message) {
  auto function = user32_function<decltype(&::DispatchMessageW)>("DispatchMessageW");
  return function == nullptr ? 0 : function(message);
}

LRESULT WINAPI DefWindowProcW_on_first_use(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto function = user32_function<decltype(&::DefWindowProcW)>("DefWindowProcW");
  return function == nullptr ? 0 : function(window, message, w, l);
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
    .TerminateProcess = ::TerminateProcess,
    .CloseHandle = ::CloseHandle,
    .DuplicateHandle = ::DuplicateHandle,
    .SetConsoleCtrlHandler = ::SetConsoleCtrlHandler,
    .GetStdHandle = ::GetStdHandle,
    .GetCommandLineW = ::GetCommandLineW,
    .CommandLineToArgvW = CommandLineToArgvW_on_first_use,
    .Sleep = ::Sleep,
    .CreateThread = ::CreateThread,
    .RegisterClassW = RegisterClassW_on_first_use,
    .CreateWindowExW = CreateWindowExW_on_first_use,
    .GetMessageW = GetMessageW_on_first_use,
    .DispatchMessageW = DispatchMessageW_on_first_use,
    .DefWindowProcW = DefWindowProcW_on_first_use,
    .GetModuleFileNameW = ::GetModuleFileNameW,
    .GetShortPathNameW = ::GetShortPathNameW,
    .GetFullPathNameW = ::GetFullPathNameW,
    .CreateDirectoryW = ::CreateDirectoryW,
    .CreateFileW = ::CreateFileW,
    .WriteFile = ::WriteFile,
    .GetFileAttributesW = ::GetFileAttributesW,
    .SetFileAttributesW = ::SetFileAttributesW,
    .DeleteFileW = ::DeleteFileW,
    .RemoveDirectoryW = ::RemoveDirectoryW,
    .FindFirstFileExW = ::FindFirstFileExW,
    .FindNextFileW = ::FindNextFileW,
    .FindClose = ::FindClose,
    .GetEnvironmentVariableW = ::GetEnvironmentVariableW,
    .SetEnvironmentVariableW = ::SetEnvironmentVariableW,
    .GetTempPathW = ::GetTempPathW,
    .SHGetFolderPathW = SHGetFolderPathW_on_first_use,
    .QueryPerformanceCounter = ::QueryPerformanceCounter,
    .GetSystemTimeAsFileTime = ::GetSystemTimeAsFileTime,
    .FormatMessageA = ::FormatMessageA,
    .malloc = ::malloc,
    .wcsdup = ::_wcsdup,
    .ZSTD_createDCtx = ::ZSTD_createDCtx,
};
