// bench-splash-reference: what the splash's first paint costs a process that does nothing else.
// It shows a 480 x 270 layered window (the size of bench m's image) as the launcher's splash does:
// user32 and gdi32 loaded at run time, the thread made per-monitor DPI aware, a memory DC and a
// DIB section, centred on the monitor that holds the cursor, drawn by UpdateLayeredWindow and then
// shown, under the splash's class name so that the driver's splash measure finds it. No image is
// decoded (the splash's decoding takes under a millisecond).
#include <windows.h>

namespace {

constexpr int image_width = 480;
constexpr int image_height = 270;
// Long enough for the driver, which looks every millisecond, to see the window.
constexpr DWORD shown_ms = 50;

template <typename Function>
Function look_up(HMODULE module, const char* name) {
  FARPROC found = module == nullptr ? nullptr : GetProcAddress(module, name);
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

}  // namespace

int wmain() {
  HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE gdi32 = LoadLibraryExW(L"gdi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto set_awareness = look_up<HANDLE(WINAPI*)(HANDLE)>(user32, "SetThreadDpiAwarenessContext");
  auto dpi_for_window = look_up<UINT(WINAPI*)(HWND)>(user32, "GetDpiForWindow");
  auto register_class = look_up<decltype(&RegisterClassW)>(user32, "RegisterClassW");
  auto create_window = look_up<decltype(&CreateWindowExW)>(user32, "CreateWindowExW");
  auto default_procedure = look_up<decltype(&DefWindowProcW)>(user32, "DefWindowProcW");
  auto cursor_position = look_up<decltype(&GetCursorPos)>(user32, "GetCursorPos");
  auto monitor_from_point = look_up<decltype(&MonitorFromPoint)>(user32, "MonitorFromPoint");
  auto monitor_info = look_up<decltype(&GetMonitorInfoW)>(user32, "GetMonitorInfoW");
  auto update_layered = look_up<decltype(&UpdateLayeredWindow)>(user32, "UpdateLayeredWindow");
  auto show_window = look_up<decltype(&ShowWindow)>(user32, "ShowWindow");
  auto compatible_dc = look_up<decltype(&CreateCompatibleDC)>(gdi32, "CreateCompatibleDC");
  auto dib_section = look_up<decltype(&CreateDIBSection)>(gdi32, "CreateDIBSection");
  auto select_object = look_up<decltype(&SelectObject)>(gdi32, "SelectObject");
  if (register_class == nullptr || create_window == nullptr || default_procedure == nullptr ||
      cursor_position == nullptr || monitor_from_point == nullptr || monitor_info == nullptr ||
      update_layered == nullptr || show_window == nullptr || compatible_dc == nullptr ||
      dib_section == nullptr || select_object == nullptr) {
    return 1;
  }
  if (set_awareness != nullptr &&
      set_awareness(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4))) == nullptr) {
    set_awareness(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-3)));
  }
  HDC memory_dc = compatible_dc(nullptr);
  POINT cursor = {};
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = default_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"TalvenSplash";
  if (memory_dc == nullptr || !cursor_position(&cursor) ||
      !monitor_info(monitor_from_point(cursor, MONITOR_DEFAULTTONEAREST), &monitor) ||
      register_class(&window_class) == 0) {
    return 1;
  }
  const RECT& area = monitor.rcWork;
  POINT centre = {(area.left + area.right) / 2, (area.top + area.bottom) / 2};
  HWND window =
      create_window(WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"TalvenSplash", L"",
                    WS_POPUP, centre.x, centre.y, 1, 1, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    return 1;
  }
  UINT dpi = dpi_for_window != nullptr ? dpi_for_window(window) : 96;
  dpi = dpi == 0 ? 96 : dpi;
  int width = static_cast<int>(image_width * dpi / 96);
  int height = static_cast<int>(image_height * dpi / 96);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = dib_section(memory_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) {
    return 1;
  }
  select_object(memory_dc, bitmap);
  auto* pixels = static_cast<DWORD*>(bits);
  for (int i = 0; i < width * height; ++i) {
    pixels[i] = 0xFF3050A0;  // opaque
  }
  POINT origin = {0, 0};
  SIZE size = {width, height};
  POINT position = {centre.x - width / 2, centre.y - height / 2};
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  update_layered(window, nullptr, &position, &size, memory_dc, &origin, 0, &blend, ULW_ALPHA);
  show_window(window, SW_SHOWNOACTIVATE);
  Sleep(shown_ms);
  return 0;
}
