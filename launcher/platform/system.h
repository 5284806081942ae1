// The seam between the launcher and the platform: every Win32, C-runtime or decoder call whose
// failure the launcher handles, or whose count a test checks, goes through `sys`. The table starts
// out holding the real functions; a test replaces an entry for a scope (tests/win/support/
// seam_hook.h) and puts the real one back afterwards.
#pragma once

// The decoder is created with the reader's own allocator (ZSTD_createDCtx_advanced).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdlib>
#include <cwchar>

#include "platform/windows_api.h"

struct SystemCalls {
  // Library search path and loading.
  decltype(&::SetDllDirectoryW) SetDllDirectoryW;
  decltype(&::SetDefaultDllDirectories) SetDefaultDllDirectories;
  decltype(&::AddDllDirectory) AddDllDirectory;
  decltype(&::LoadLibraryExW) LoadLibraryExW;
  decltype(&::GetProcAddress) GetProcAddress;
  decltype(&::GetModuleHandleA) GetModuleHandleA;
  // Processes and waiting.
  decltype(&::OpenProcess) OpenProcess;
  decltype(&::K32GetModuleFileNameExW) K32GetModuleFileNameExW;
  decltype(&::GetCurrentProcessId) GetCurrentProcessId;
  decltype(&::CreateProcessW) CreateProcessW;
  decltype(&::WaitForSingleObject) WaitForSingleObject;
  decltype(&::GetExitCodeProcess) GetExitCodeProcess;
  decltype(&::ResumeThread) ResumeThread;
  decltype(&::GetProcessTimes) GetProcessTimes;
  decltype(&::CreateJobObjectW) CreateJobObjectW;
  decltype(&::SetInformationJobObject) SetInformationJobObject;
  decltype(&::AssignProcessToJobObject) AssignProcessToJobObject;
  decltype(&::QueryInformationJobObject) QueryInformationJobObject;
  decltype(&::OpenJobObjectW) OpenJobObjectW;
  decltype(&::SetErrorMode) SetErrorMode;
  decltype(&::TerminateProcess) TerminateProcess;
  decltype(&::CloseHandle) CloseHandle;
  decltype(&::DuplicateHandle) DuplicateHandle;
  decltype(&::SetConsoleCtrlHandler) SetConsoleCtrlHandler;
  decltype(&::GetStdHandle) GetStdHandle;
  decltype(&::GetFileType) GetFileType;
  decltype(&::GetCommandLineW) GetCommandLineW;
  decltype(&::Sleep) Sleep;
  decltype(&::GetTickCount64) GetTickCount64;
  decltype(&::CreateThread) CreateThread;
  decltype(&::CreateEventW) CreateEventW;
  decltype(&::OpenEventW) OpenEventW;
  decltype(&::SetEvent) SetEvent;
  // Only the removal lock's, whose order against the hold a test checks.
  decltype(&::AcquireSRWLockExclusive) AcquireSRWLockExclusive;
  decltype(&::GetProcessAffinityMask) GetProcessAffinityMask;
  // Windows and their messages (user32, loaded on first use).
  decltype(&::RegisterClassW) RegisterClassW;
  decltype(&::CreateWindowExW) CreateWindowExW;
  decltype(&::GetMessageW) GetMessageW;
  decltype(&::DispatchMessageW) DispatchMessageW;
  decltype(&::DefWindowProcW) DefWindowProcW;
  // The failure's message box (user32 too, loaded only for it).
  decltype(&::GetProcessWindowStation) GetProcessWindowStation;
  decltype(&::GetUserObjectInformationW) GetUserObjectInformationW;
  decltype(&::MessageBoxW) MessageBoxW;
  // Module and final paths.
  decltype(&::GetModuleFileNameW) GetModuleFileNameW;
  decltype(&::GetShortPathNameW) GetShortPathNameW;
  decltype(&::GetFullPathNameW) GetFullPathNameW;
  // Files and directories.
  decltype(&::CreateDirectoryW) CreateDirectoryW;
  decltype(&::CreateFileW) CreateFileW;
  decltype(&::WriteFile) WriteFile;
  decltype(&::SetEndOfFile) SetEndOfFile;
  decltype(&::ReadFile) ReadFile;
  decltype(&::FlushFileBuffers) FlushFileBuffers;
  decltype(&::GetFileAttributesW) GetFileAttributesW;
  decltype(&::GetFileAttributesExW) GetFileAttributesExW;
  decltype(&::SetFileAttributesW) SetFileAttributesW;
  decltype(&::DeleteFileW) DeleteFileW;
  decltype(&::RemoveDirectoryW) RemoveDirectoryW;
  decltype(&::FindFirstFileExW) FindFirstFileExW;
  decltype(&::FindNextFileW) FindNextFileW;
  decltype(&::FindClose) FindClose;
  decltype(&::MoveFileExW) MoveFileExW;
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle;
  decltype(&::GetFileInformationByHandleEx) GetFileInformationByHandleEx;
  decltype(&::GetFileSizeEx) GetFileSizeEx;
  decltype(&::CreateFileMappingW) CreateFileMappingW;
  decltype(&::MapViewOfFile) MapViewOfFile;
  decltype(&::GetFinalPathNameByHandleW) GetFinalPathNameByHandleW;
  // Security: the process token's user, a handle's owner.
  decltype(&::OpenProcessToken) OpenProcessToken;
  decltype(&::GetTokenInformation) GetTokenInformation;
  decltype(&::GetSecurityInfo) GetSecurityInfo;
  // Environment, clock, folders.
  decltype(&::GetEnvironmentVariableW) GetEnvironmentVariableW;
  decltype(&::SetEnvironmentVariableW) SetEnvironmentVariableW;
  decltype(&::GetTempPathW) GetTempPathW;
  decltype(&::SHGetFolderPathW) SHGetFolderPathW;
  decltype(&::GetSystemTimeAsFileTime) GetSystemTimeAsFileTime;
  decltype(&::BCryptGenRandom) BCryptGenRandom;
  // Diagnostics.
  decltype(&::FormatMessageA) FormatMessageA;
  // C runtime and decoder allocations.
  decltype(&::malloc) malloc;
  decltype(&::free) free;  // for the decoder's buffers and the piece pool
  decltype(&::_wcsdup) wcsdup;
  decltype(&::ZSTD_createDCtx_advanced) ZSTD_createDCtx_advanced;
};

extern SystemCalls sys;
