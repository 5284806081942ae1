// bench-null: a GUI program that ends at once, to show what starting and ending a process costs
// under the same wine. Built four times: bench-null imports kernel32 only, bench-null-shell32 also
// imports shell32 (as the launcher does), which loads that library and its dependencies at start,
// bench-null-console is bench-null for the console subsystem (a program entry's plain run), and
// bench-null-window shows one small window first, of the splash's class name, so that the splash
// runs find it: what a process's first window costs the same wine and display.
#include <windows.h>

#ifdef BENCH_WITH_SHELL32
#include <shellapi.h>
#endif

int wmain() {
#ifdef BENCH_WITH_WINDOW
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"TalvenSplash";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"TalvenSplash", L"", WS_POPUP, 0, 0, 64, 64,
                                nullptr, nullptr, window_class.hInstance, nullptr);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  // Long enough for the driver, which looks every millisecond, to see it.
  Sleep(50);
#endif
#ifdef BENCH_WITH_SHELL32
  // Never true; the call only makes the program import shell32.
  if (GetCurrentProcessId() == 0) {
    int count = 0;
    CommandLineToArgvW(GetCommandLineW(), &count);
  }
#endif
  return 0;
}
