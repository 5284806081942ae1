// The splash tests' application. Its first argument says what it does:
//   window DELAY_MS LIFE_MS   waits DELAY_MS, shows a window titled "splash test window" at the
//                             screen's top left, and returns 0 after LIFE_MS more
//   none LIFE_MS              shows nothing and returns 0 after LIFE_MS
#include <wchar.h>
#include <windows.h>

static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  return DefWindowProcW(window, message, w, l);
}

// Answers the system while it waits, as an application with a window does.
static void pump_for(DWORD milliseconds) {
  ULONGLONG end = GetTickCount64() + milliseconds;
  for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
    MsgWaitForMultipleObjects(0, NULL, FALSE, (DWORD)(end - now), QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&message);
    }
  }
}

__declspec(dllexport) int run_code(int argc, wchar_t** argv, const wchar_t* own_path) {
  (void)own_path;
  if (argc >= 3 && wcscmp(argv[1], L"none") == 0) {
    Sleep(wcstoul(argv[2], NULL, 10));
    return 0;
  }
  if (argc < 4 || wcscmp(argv[1], L"window") != 0) {
    return 64;
  }
  Sleep(wcstoul(argv[2], NULL, 10));
  WNDCLASSW window_class = {0};
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(NULL);
  window_class.lpszClassName = L"SplashTestWindow";
  window_class.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
  RegisterClassW(&window_class);
  HWND window =
      CreateWindowExW(0, L"SplashTestWindow", L"splash test window", WS_POPUP | WS_VISIBLE, 0, 0,
                      160, 120, NULL, NULL, window_class.hInstance, NULL);
  if (window == NULL) {
    return 65;
  }
  pump_for(wcstoul(argv[3], NULL, 10));
  return 0;
}
