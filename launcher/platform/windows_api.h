// The one header that includes <windows.h>; every launcher file includes this instead, so the
// target version and the character set are the same everywhere.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // Windows 10 headers; calls newer than Vista are looked up or optional
#undef PSAPI_VERSION
#define PSAPI_VERSION 2  // K32GetModuleFileNameExW from kernel32, not psapi.dll

// <windows.h> must come first: the others rely on its definitions and are not self-contained.
// clang-format off
#include <windows.h>

// These need <windows.h> before them.
#include <aclapi.h>
#include <bcrypt.h>
#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on
