// The one header of talven-pack's Windows build that includes <windows.h>.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00

// <windows.h> must come first: shellapi.h relies on its definitions.
// clang-format off
#include <windows.h>
#include <shellapi.h>  // CommandLineToArgvW
// clang-format on

// The calls of talven-pack's Windows build whose results a test stands in for, where wine cannot
// make the real thing (a junction): one table, holding the real functions unless a test replaces
// an entry for a while.
struct HostCalls {
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle;
};
extern HostCalls host_calls;
