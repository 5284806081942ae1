#include "splash/splash.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "diagnostics/diagnostics.h"
#include "platform/system.h"
#include "platform/wine.h"
#include "splash_format.h"
#include "state/unpack_progress.h"

namespace {

// The bar is redrawn, and the application's windows looked for, at most this often.
constexpr UINT tick_ms = 30;
// How long a close waits for the window's thread: a hung window must not hold the process.
constexpr DWORD close_wait_ms = 2000;
// How long the unpacking waits at most for the first paint: a slow display must not hold it.
constexpr DWORD first_paint_wait_ms = 250;
// The splash thread's stack: what user32 and the display driver need, as any window's thread has.
// Not the launcher's own reserve, which wine commits whole for every thread at its start.
constexpr SIZE_T splash_stack_reserve = 1 << 20;
constexpr wchar_t window_class_name[] = L"TalvenSplash";
constexpr UINT_PTR tick_timer = 1;
constexpr UINT message_dpi_changed = 0x02E0;  // WM_DPICHANGED

// Newer than the headers' floor, looked up and optional: without them the image is drawn at 96
// DPI, as the system scales it.
using SetThreadDpiAwarenessContextCall = HANDLE(WINAPI*)(HANDLE);
using GetDpiForWindowCall = UINT(WINAPI*)(HWND);
using UpdateLayeredWindowIndirectCall = BOOL(WINAPI*)(HWND, const UPDATELAYEREDWINDOWINFO*);
const HANDLE per_monitor_aware_v2 = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4));
const HANDLE per_monitor_aware = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-3));

// user32 and gdi32, loaded on the splash thread only when a splash is shown; until then the
// launcher imports neither. Only the splash thread calls them, except PostMessageW, which
// `splash_close` calls once the window exists (the table is complete before that).
struct WindowCalls {
  decltype(&::RegisterClassW) RegisterClassW;
  decltype(&::CreateWindowExW) CreateWindowExW;
  decltype(&::DestroyWindow) DestroyWindow;
  decltype(&::DefWindowProcW) DefWindowProcW;
  decltype(&::GetMessageW) GetMessageW;
  decltype(&::DispatchMessageW) DispatchMessageW;
  decltype(&::PostMessageW) PostMessageW;
  decltype(&::PostQuitMessage) PostQuitMessage;
  decltype(&::SetTimer) SetTimer;
  decltype(&::GetCursorPos) GetCursorPos;
  decltype(&::MonitorFromPoint) MonitorFromPoint;
  decltype(&::GetMonitorInfoW) GetMonitorInfoW;
  decltype(&::UpdateLayeredWindow) UpdateLayeredWindow;
  decltype(&::ShowWindow) ShowWindow;
  decltype(&::EnumWindows) EnumWindows;
  decltype(&::IsWindowVisible) IsWindowVisible;
  decltype(&::GetWindowThreadProcessId) GetWindowThreadProcessId;
  decltype(&::AllowSetForegroundWindow) AllowSetForegroundWindow;
  decltype(&::CreateCompatibleDC) CreateCompatibleDC;
  decltype(&::CreateDIBSection) CreateDIBSection;
  decltype(&::SelectObject) SelectObject;
  decltype(&::DeleteObject) DeleteObject;
  decltype(&::DeleteDC) DeleteDC;
  SetThreadDpiAwarenessContextCall SetThreadDpiAwarenessContext;  // optional
  GetDpiForWindowCall GetDpiForWindow;                            // optional
  // Optional too: with it a bar's growth puts only its new columns on the screen.
  UpdateLayeredWindowIndirectCall UpdateLayeredWindowIndirect;
};
WindowCalls calls;

// What the splash thread and the others share, behind `lock`.
struct Shared {
  SRWLOCK lock = SRWLOCK_INIT;
  HWND window = nullptr;  // from its creation to its destruction
  bool closing = false;
  bool started = false;
  HANDLE job = nullptr;  // a handle of the splash's own, or none
  DWORD process_id = 0;
  ULONGLONG started_at = 0;
};
Shared shared;
std::atomic<HANDLE> splash_thread{nullptr};
std::atomic<DWORD> splash_thread_id{0};
// Set once the window is first painted, or once the splash thread knows there will be none. Made
// before the thread starts; null when it could not be made (nothing waits then).
HANDLE first_paint = nullptr;

// Below: the splash thread's own.
const SplashHeader* header = nullptr;
const uint8_t* frame = nullptr;  // the compressed pixels in the image's resources
uint8_t* source = nullptr;       // the decoded pixels, width * height * 4 bytes
HWND splash_window = nullptr;
HDC memory_dc = nullptr;
HBITMAP bitmap = nullptr;
uint32_t* bits = nullptr;  // the window's pixels, as drawn
int window_width = 0;
int window_height = 0;
int bar_height = 0;
int bar_drawn = 0;  // columns of the bar drawn so far
bool foreground_allowed = false;
// Processes seen with a window and known to be outside the job: asked about once.
DWORD foreign[64];
int foreign_count = 0;

template <typename Function>
bool look_up(HMODULE module, const char* name, Function& function) {
  FARPROC found = module == nullptr ? nullptr : sys.GetProcAddress(module, name);
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
  return function != nullptr;
}

bool load_calls() {
  HMODULE user32 = sys.LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE gdi32 = sys.LoadLibraryExW(L"gdi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  look_up(user32, "SetThreadDpiAwarenessContext", calls.SetThreadDpiAwarenessContext);
  look_up(user32, "GetDpiForWindow", calls.GetDpiForWindow);
  look_up(user32, "UpdateLayeredWindowIndirect", calls.UpdateLayeredWindowIndirect);
  return look_up(user32, "RegisterClassW", calls.RegisterClassW) &&
         look_up(user32, "CreateWindowExW", calls.CreateWindowExW) &&
         look_up(user32, "DestroyWindow", calls.DestroyWindow) &&
         look_up(user32, "DefWindowProcW", calls.DefWindowProcW) &&
         look_up(user32, "GetMessageW", calls.GetMessageW) &&
         look_up(user32, "DispatchMessageW", calls.DispatchMessageW) &&
         look_up(user32, "PostMessageW", calls.PostMessageW) &&
         look_up(user32, "PostQuitMessage", calls.PostQuitMessage) &&
         look_up(user32, "SetTimer", calls.SetTimer) &&
         look_up(user32, "GetCursorPos", calls.GetCursorPos) &&
         look_up(user32, "MonitorFromPoint", calls.MonitorFromPoint) &&
         look_up(user32, "GetMonitorInfoW", calls.GetMonitorInfoW) &&
         look_up(user32, "UpdateLayeredWindow", calls.UpdateLayeredWindow) &&
         look_up(user32, "ShowWindow", calls.ShowWindow) &&
         look_up(user32, "EnumWindows", calls.EnumWindows) &&
         look_up(user32, "IsWindowVisible", calls.IsWindowVisible) &&
         look_up(user32, "GetWindowThreadProcessId", calls.GetWindowThreadProcessId) &&
         look_up(user32, "AllowSetForegroundWindow", calls.AllowSetForegroundWindow) &&
         look_up(gdi32, "CreateCompatibleDC", calls.CreateCompatibleDC) &&
         look_up(gdi32, "CreateDIBSection", calls.CreateDIBSection) &&
         look_up(gdi32, "SelectObject", calls.SelectObject) &&
         look_up(gdi32, "DeleteObject", calls.DeleteObject) &&
         look_up(gdi32, "DeleteDC", calls.DeleteDC);
}

// The splash resource of this image, its header checked; false without one.
bool find_splash() {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(splash_resource_id),
                              MAKEINTRESOURCEW(splash_resource_type));
  HGLOBAL loaded = found == nullptr ? nullptr : LoadResource(nullptr, found);
  const auto* data =
      loaded == nullptr ? nullptr : static_cast<const uint8_t*>(LockResource(loaded));
  DWORD size = found == nullptr ? 0 : SizeofResource(nullptr, found);
  if (data == nullptr || size < splash_header_size) {
    return false;
  }
  header = reinterpret_cast<const SplashHeader*>(data);
  frame = data + splash_header_size;
  return memcmp(header->magic, splash_magic, sizeof splash_magic) == 0 && header->width > 0 &&
         header->height > 0 && header->width <= splash_max_side &&
         header->height <= splash_max_side && header->pixels_size == size - splash_header_size;
}

bool decode_pixels() {
  size_t size = size_t{header->width} * header->height * 4;
  // Not a process-wide buffer: 16 MiB in every launcher's image would be committed in every
  // process, splash or not.
  source =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  return source != nullptr &&
         ZSTD_decompress(source, size, frame, static_cast<size_t>(header->pixels_size)) == size;
}

// Bilinear, on premultiplied pixels, where it is exact; 16.16 fixed point.
void scale_into(uint32_t* out, int width, int height) {
  int source_width = static_cast<int>(header->width);
  int source_height = static_cast<int>(header->height);
  const auto* in = reinterpret_cast<const uint32_t*>(source);
  if (width == source_width && height == source_height) {
    memcpy(out, in, size_t{header->width} * header->height * 4);
    return;
  }
  auto coordinate = [](int at, int to, int from) {
    int64_t value = ((2 * int64_t{at} + 1) * from * 65536) / (2 * int64_t{to}) - 32768;
    return value < 0 ? int64_t{0} : value;
  };
  for (int y = 0; y < height; ++y) {
    int64_t sy = coordinate(y, height, source_height);
    int y0 = std::min(static_cast<int>(sy >> 16), source_height - 1);
    int y1 = std::min(y0 + 1, source_height - 1);
    uint32_t fy = static_cast<uint32_t>(sy & 0xFFFF) >> 8;
    for (int x = 0; x < width; ++x) {
      int64_t sx = coordinate(x, width, source_width);
      int x0 = std::min(static_cast<int>(sx >> 16), source_width - 1);
      int x1 = std::min(x0 + 1, source_width - 1);
      uint32_t fx = static_cast<uint32_t>(sx & 0xFFFF) >> 8;
      uint32_t a = in[y0 * source_width + x0], b = in[y0 * source_width + x1];
      uint32_t c = in[y1 * source_width + x0], d = in[y1 * source_width + x1];
      uint32_t pixel = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        uint32_t top = ((a >> shift) & 0xFF) * (256 - fx) + ((b >> shift) & 0xFF) * fx;
        uint32_t bottom = ((c >> shift) & 0xFF) * (256 - fx) + ((d >> shift) & 0xFF) * fx;
        pixel |= ((top * (256 - fy) + bottom * fy) >> 16) << shift;
      }
      out[size_t{static_cast<uint32_t>(y)} * width + x] = pixel;
    }
  }
}

// Extends the bar to the bytes written so far; true when it grew.
bool draw_bar() {
  uint64_t total = header->payload_bytes;
  uint64_t written = payload_bytes_written.load(std::memory_order_relaxed);
  if (header->bar_colour == splash_bar_none || total == 0 || written == 0) {
    return false;
  }
  int reach = static_cast<int>(std::min<uint64_t>(written, total) * window_width / total);
  if (reach <= bar_drawn) {
    return false;
  }
  // Within the image's own shape: each pixel keeps its alpha, so that rounded or transparent
  // corners stay so.
  for (int y = window_height - bar_height; y < window_height; ++y) {
    for (int x = bar_drawn; x < reach; ++x) {
      uint32_t& pixel = bits[size_t{static_cast<uint32_t>(y)} * window_width + x];
      uint32_t alpha = pixel >> 24;
      uint32_t bar = alpha << 24;
      for (int shift = 0; shift < 24; shift += 8) {
        bar |= (((header->bar_colour >> shift) & 0xFF) * alpha + 127) / 255 << shift;
      }
      pixel = bar;
    }
  }
  bar_drawn = reach;
  return true;
}

// Draws the image for `dpi`, made smaller where it would not fit `area`, into a new bitmap.
bool render(UINT dpi, const RECT& area) {
  int64_t width = int64_t{header->width} * dpi / 96;
  int64_t height = int64_t{header->height} * dpi / 96;
  int64_t area_width = std::max<int64_t>(area.right - area.left, 1);
  int64_t area_height = std::max<int64_t>(area.bottom - area.top, 1);
  if (width > area_width) {
    height = height * area_width / width;
    width = area_width;
  }
  if (height > area_height) {
    width = width * area_height / height;
    height = area_height;
  }
  width = std::max<int64_t>(width, 1);
  height = std::max<int64_t>(height, 1);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* new_bits = nullptr;
  HBITMAP new_bitmap =
      calls.CreateDIBSection(memory_dc, &info, DIB_RGB_COLORS, &new_bits, nullptr, 0);
  if (new_bitmap == nullptr) {
    return false;
  }
  calls.SelectObject(memory_dc, new_bitmap);
  if (bitmap != nullptr) {
    calls.DeleteObject(bitmap);
  }
  bitmap = new_bitmap;
  bits = static_cast<uint32_t*>(new_bits);
  window_width = static_cast<int>(width);
  window_height = static_cast<int>(height);
  bar_height = std::max(2, static_cast<int>(4 * dpi / 96));
  bar_drawn = 0;
  scale_into(bits, window_width, window_height);
  draw_bar();
  return true;
}

// Puts the bitmap on the screen; at `centre` when given, else where the window is.
void present(const POINT* centre) {
  POINT origin = {0, 0};
  SIZE size = {window_width, window_height};
  POINT position = {};
  if (centre != nullptr) {
    position = {centre->x - window_width / 2, centre->y - window_height / 2};
  }
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  calls.UpdateLayeredWindow(splash_window, /* screen */ nullptr,
                            centre != nullptr ? &position : nullptr, &size, memory_dc, &origin, 0,
                            &blend, ULW_ALPHA);
}

// Puts the bar's columns from `from` on the screen, where the window is; the rest is there.
void present_bar(int from) {
  if (calls.UpdateLayeredWindowIndirect == nullptr) {
    present(nullptr);
    return;
  }
  POINT origin = {0, 0};
  SIZE size = {window_width, window_height};
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  RECT dirty = {from, window_height - bar_height, bar_drawn, window_height};
  UPDATELAYEREDWINDOWINFO info = {};
  info.cbSize = sizeof info;
  info.psize = &size;
  info.hdcSrc = memory_dc;
  info.pptSrc = &origin;
  info.pblend = &blend;
  info.dwFlags = ULW_ALPHA;
  info.prcDirty = &dirty;
  if (!calls.UpdateLayeredWindowIndirect(splash_window, &info)) {
    present(nullptr);
  }
}

bool in_job(HANDLE job, DWORD process_id) {
  for (int i = 0; i < foreign_count; ++i) {
    if (foreign[i] == process_id) {
      return false;
    }
  }
  HANDLE process = sys.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  BOOL result = FALSE;
  if (process != nullptr) {
    if (!IsProcessInJob(process, job, &result)) {
      result = FALSE;
    }
    sys.CloseHandle(process);
  }
  if (!result && foreign_count < static_cast<int>(sizeof foreign / sizeof *foreign)) {
    foreign[foreign_count++] = process_id;
  }
  return result != FALSE;
}

struct WindowSearch {
  HANDLE job;
  DWORD process_id;
  bool found;
};

BOOL CALLBACK look_at_window(HWND window, LPARAM search_address) {
  auto& search = *reinterpret_cast<WindowSearch*>(search_address);
  if (window == splash_window || !calls.IsWindowVisible(window)) {
    return TRUE;
  }
  DWORD process_id = 0;
  calls.GetWindowThreadProcessId(window, &process_id);
  if (process_id == search.process_id ||
      (search.job != nullptr && process_id != GetCurrentProcessId() &&
       in_job(search.job, process_id))) {
    search.found = true;
    return FALSE;
  }
  return TRUE;
}

// Whether the splash has done its work: a close was asked for, the application showed a window,
// or its time ran out.
bool time_to_close() {
  AcquireSRWLockShared(&shared.lock);
  bool closing = shared.closing;
  bool started = shared.started;
  HANDLE job = shared.job;
  DWORD process_id = shared.process_id;
  ULONGLONG started_at = shared.started_at;
  ReleaseSRWLockShared(&shared.lock);
  if (closing) {
    return true;
  }
  if (!started) {
    return false;
  }
  if (!foreground_allowed) {
    // The user's start gave this process the foreground; the application's window takes it.
    calls.AllowSetForegroundWindow(ASFW_ANY);
    foreground_allowed = true;
  }
  if (GetTickCount64() - started_at >= ULONGLONG{header->timeout_seconds} * 1000) {
    return true;
  }
  WindowSearch search = {job, process_id, false};
  calls.EnumWindows(look_at_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

LRESULT CALLBACK splash_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_TIMER:
      if (time_to_close()) {
        calls.DestroyWindow(window);
      } else {
        int drawn_before = bar_drawn;
        if (draw_bar()) {
          present_bar(drawn_before);
        }
      }
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (w) {
        calls.DestroyWindow(window);
      }
      return 0;
    case message_dpi_changed: {
      const RECT& suggested = *reinterpret_cast<const RECT*>(l);
      POINT centre = {(suggested.left + suggested.right) / 2,
                      (suggested.top + suggested.bottom) / 2};
      MONITORINFO monitor = {};
      monitor.cbSize = sizeof monitor;
      if (calls.GetMonitorInfoW(calls.MonitorFromPoint(centre, MONITOR_DEFAULTTONEAREST),
                                &monitor) &&
          render(HIWORD(w), monitor.rcWork)) {
        present(&centre);
      }
      return 0;
    }
    case WM_DESTROY:
      AcquireSRWLockExclusive(&shared.lock);
      shared.window = nullptr;
      ReleaseSRWLockExclusive(&shared.lock);
      calls.PostQuitMessage(0);
      return 0;
    default:
      return calls.DefWindowProcW(window, message, w, l);
  }
}

void release_all() {
  if (memory_dc != nullptr) {
    calls.DeleteDC(memory_dc);
  }
  if (bitmap != nullptr) {
    calls.DeleteObject(bitmap);
  }
  if (source != nullptr) {
    VirtualFree(source, 0, MEM_RELEASE);
  }
  AcquireSRWLockExclusive(&shared.lock);
  if (shared.job != nullptr) {
    sys.CloseHandle(shared.job);
    shared.job = nullptr;
  }
  ReleaseSRWLockExclusive(&shared.lock);
}

// Makes the window and paints it for the first time; false when there is no window to run.
bool open_window() {
  if (!load_calls()) {
    return false;
  }
  if (calls.SetThreadDpiAwarenessContext != nullptr &&
      calls.SetThreadDpiAwarenessContext(per_monitor_aware_v2) == nullptr) {
    calls.SetThreadDpiAwarenessContext(per_monitor_aware);
  }
  memory_dc = calls.CreateCompatibleDC(nullptr);
  POINT cursor = {};
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = splash_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = window_class_name;
  if (memory_dc == nullptr || !decode_pixels() || !calls.GetCursorPos(&cursor) ||
      !calls.GetMonitorInfoW(calls.MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor) ||
      calls.RegisterClassW(&window_class) == 0) {
    return false;
  }
  const RECT& area = monitor.rcWork;
  POINT centre = {(area.left + area.right) / 2, (area.top + area.bottom) / 2};
  // Layered, so that the image's alpha is the window's; a tool window stays out of the taskbar;
  // never activated, so that the foreground stays free for the application. Made where it will be
  // shown, so that it takes that monitor's DPI.
  splash_window = calls.CreateWindowExW(
      WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, window_class_name, L"", WS_POPUP,
      centre.x, centre.y, 1, 1, /* parent */ nullptr, /* menu */ nullptr, instance, nullptr);
  if (splash_window == nullptr) {
    return false;
  }
  AcquireSRWLockExclusive(&shared.lock);
  shared.window = splash_window;
  bool closing = shared.closing;
  ReleaseSRWLockExclusive(&shared.lock);
  UINT dpi = calls.GetDpiForWindow != nullptr ? calls.GetDpiForWindow(splash_window) : 96;
  if (closing || !render(dpi == 0 ? 96 : dpi, area) ||
      calls.SetTimer(splash_window, tick_timer, tick_ms, nullptr) == 0) {
    calls.DestroyWindow(splash_window);
  } else {
    present(&centre);
    calls.ShowWindow(splash_window, SW_SHOWNOACTIVATE);
  }
  return true;
}

DWORD WINAPI splash_main(LPVOID) {
  bool opened = open_window();
  // Painted, or never to be: the unpacking waits no longer.
  if (first_paint != nullptr) {
    sys.SetEvent(first_paint);
  }
  if (opened) {
    MSG message;
    while (calls.GetMessageW(&message, nullptr, 0, 0) > 0) {
      calls.DispatchMessageW(&message);
    }
  }
  release_all();
  return 0;
}

}  // namespace

void splash_show() {
  if (splash_thread.load() != nullptr || !find_splash() || wine_without_display()) {
    return;
  }
  first_paint = sys.CreateEventW(nullptr, /* manual reset */ TRUE, /* unset */ FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = sys.CreateThread(nullptr, splash_stack_reserve, splash_main, nullptr,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (thread != nullptr) {
    splash_thread_id.store(id);
    splash_thread.store(thread);
    arm_failure_window_closer(splash_close);
  }
}

void splash_wait_first_paint() {
  if (splash_thread.load() != nullptr && first_paint != nullptr) {
    sys.WaitForSingleObject(first_paint, first_paint_wait_ms);
  }
}

void splash_application_started(HANDLE job, DWORD process_id) {
  if (splash_thread.load() == nullptr) {
    return;
  }
  HANDLE own = nullptr;
  if (job != nullptr && !sys.DuplicateHandle(GetCurrentProcess(), job, GetCurrentProcess(), &own,
                                             JOB_OBJECT_QUERY, FALSE, 0)) {
    own = nullptr;
  }
  AcquireSRWLockExclusive(&shared.lock);
  if (shared.started) {
    if (own != nullptr) {
      sys.CloseHandle(own);
    }
  } else {
    shared.started = true;
    shared.job = own;
    shared.process_id = process_id;
    shared.started_at = GetTickCount64();
  }
  ReleaseSRWLockExclusive(&shared.lock);
}

void splash_close() {
  HANDLE thread = splash_thread.load();
  if (thread == nullptr) {
    return;
  }
  AcquireSRWLockExclusive(&shared.lock);
  shared.closing = true;
  HWND window = shared.window;
  ReleaseSRWLockExclusive(&shared.lock);
  if (window != nullptr) {
    calls.PostMessageW(window, WM_CLOSE, 0, 0);
  }
  if (GetCurrentThreadId() != splash_thread_id.load()) {
    sys.WaitForSingleObject(thread, close_wait_ms);
  }
}
