// Scenarios run code that might crash: a crash must end the process at once with its
// exception code. Otherwise wine starts its debugger, which keeps the output pipes open, and
// Windows may show a dialog; either way the test would hang.
#pragma once

#include "platform/windows_api.h"

inline LONG WINAPI end_with_exception_code(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

inline void end_crashes_with_their_exception_code() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_with_exception_code);
}
