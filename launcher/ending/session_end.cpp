#include "ending/session_end.h"

#include "ending/cleanup.h"
#include "platform/system.h"
#include "platform/wine.h"

namespace {

constexpr wchar_t window_class_name[] = L"TalvenSessionEnd";

DWORD WINAPI session_window_thread(LPVOID) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = session_window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = window_class_name;
  if (sys.RegisterClassW(&window_class) == 0) {
    return 0;
  }
  // Top-level, because a message-only window is not asked about the session's end; never shown.
  HWND window = sys.CreateWindowExW(WS_EX_TOOLWINDOW, window_class_name, L"", WS_POPUP, 0, 0, 0, 0,
                                    /* parent */ nullptr, /* menu */ nullptr, instance, nullptr);
  if (window == nullptr) {
    return 0;
  }
  MSG message;
  // GetMessageW returns -1 on failure, which a plain truth test would take for a message.
  while (sys.GetMessageW(&message, nullptr, 0, 0) > 0) {
    sys.DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // FALSE: another program refused, and the session goes on.
      if (w) {
        // Done before the message is answered, since the system may end the process once it is.
        end_run_for_session_end();
      }
      return 0;
    default:
      return sys.DefWindowProcW(window, message, w, l);
  }
}

void watch_session_end() {
  // Once a process: a cache-mode first start watches while it extracts and goes on to start a
  // program that is watched over too.
  static bool watching = false;
  if (watching || wine_without_display()) {
    return;
  }
  watching = true;
  HANDLE thread = sys.CreateThread(nullptr, 0, session_window_thread, nullptr, 0, nullptr);
  if (thread != nullptr) {
    sys.CloseHandle(thread);
  }
}
