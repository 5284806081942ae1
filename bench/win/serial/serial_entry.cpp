// The entry of the serial launcher images: the shipped launcher, whose extraction cannot start its
// threads, so that the decoding thread creates and writes every file itself, as the extraction did
// before it overlapped. Bench b sets these launchers against the shipped ones. Only the
// extraction's threads are refused (the ones with its reserved stacks); any other thread starts.
#include "main/bootstrap.h"
#include "payload/write_pool.h"
#include "platform/system.h"

// Read by MinGW-w64's start-up code: no expansion of * and ? in arguments.
extern "C" {
int _dowildcard = 0;
}

namespace {

HANDLE WINAPI no_extraction_threads(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack,
                                    LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                    LPDWORD id) {
  if (stack == worker_stack_reserve || stack == opening_stack_reserve) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return ::CreateThread(attributes, stack, start, parameter, flags, id);
}

}  // namespace

int wmain(int, wchar_t**) {
  sys.CreateThread = no_extraction_threads;
  return bootstrap_main();
}
