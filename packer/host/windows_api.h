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
