// Where the splash window goes and how large it is drawn, on monitor layouts that wine under a
// virtual display cannot show (Xvfb puts every screen of a Xinerama display at 0,0, so wine sees
// one monitor): the splash's user32 and gdi32 come through the seam's LoadLibraryExW and
// GetProcAddress, here replaced by a fake window system of two monitors, each with a DPI of its
// own, that records what the splash asks of it. Each case runs in a copy of this test program that
// carries a splash image in its resources, as a packed launcher does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "scenario.h"
#include "seam_hook.h"
#include "splash/splash.h"
#include "splash_format.h"

namespace {

struct Monitor {
  RECT area;  // the whole monitor
  RECT work;  // without the taskbar
  UINT dpi;
};

struct Layout {
  const char* name;
  Monitor monitors[2];
  POINT cursor;
  uint32_t image_width, image_height;
  // What the splash must do: the point it creates its window at, and the window as drawn.
  POINT created_at;
  RECT window;
};

// The primary monitor at 96 DPI with a taskbar along its bottom, and a second one at 144 DPI.
const Layout layouts[] = {
    {"the cursor on a 144 DPI monitor right of the primary",
     {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96},
      {{1920, 0, 4480, 1440}, {1920, 0, 4480, 1400}, 144}},
     {3000, 200},
     200,
     100,
     {3200, 700},
     {3050, 625, 3350, 775}},
    {"the cursor on a 144 DPI monitor above and left of the primary",
     {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96},
      {{-2560, -1440, 0, 0}, {-2560, -1440, 0, -40}, 144}},
     {-10, -10},
     200,
     100,
     {-1280, -740},
     {-1430, -815, -1130, -665}},
    {"the cursor on the 96 DPI primary, a 144 DPI monitor beside it",
     {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96},
      {{1920, 0, 4480, 1440}, {1920, 0, 4480, 1400}, 144}},
     {100, 100},
     200,
     100,
     {960, 520},
     {860, 470, 1060, 570}},
    // 1.5 times 1200 x 600 does not fit 1280 x 700: made smaller, its shape kept.
    {"an image larger at 144 DPI than the cursor's monitor",
     {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96},
      {{1920, 0, 3200, 720}, {1920, 0, 3200, 700}, 144}},
     {2000, 600},
     1200,
     600,
     {2560, 350},
     {1920, 30, 3200, 670}},
};

// --- The fake window system, in the copy that runs a case ---------------------------------------

const Layout* layout = nullptr;
HMODULE const fake_user32 = reinterpret_cast<HMODULE>(static_cast<intptr_t>(0x7A110000));
HMODULE const fake_gdi32 = reinterpret_cast<HMODULE>(static_cast<intptr_t>(0x7A120000));
HWND const fake_window = reinterpret_cast<HWND>(static_cast<intptr_t>(0x5150));
HDC const fake_dc = reinterpret_cast<HDC>(static_cast<intptr_t>(0xDC));
HBITMAP const fake_bitmap = reinterpret_cast<HBITMAP>(static_cast<intptr_t>(0xB17));

// What the splash asked for.
POINT created_at = {-99999, -99999};
bool aware = false;
POINT drawn_at = {-99999, -99999};
SIZE drawn_size = {0, 0};
LONG bitmap_width = 0, bitmap_height = 0;
std::vector<uint32_t> bitmap_pixels;
HANDLE shown = nullptr;   // set by ShowWindow
HANDLE closed = nullptr;  // set by the close's WM_CLOSE: the message loop ends

int monitor_at(POINT point) {
  for (int i = 0; i < 2; ++i) {
    if (PtInRect(&layout->monitors[i].area, point)) {
      return i;
    }
  }
  return 0;  // MONITOR_DEFAULTTONEAREST, near enough for these layouts
}

HMONITOR monitor_handle(int index) {
  return reinterpret_cast<HMONITOR>(static_cast<intptr_t>(0x3000 + index));
}

HANDLE WINAPI fake_SetThreadDpiAwarenessContext(HANDLE context) {
  // Per-monitor aware, version 2 (-4) or 1 (-3).
  intptr_t value = reinterpret_cast<intptr_t>(context);
  aware = aware || value == -4 || value == -3;
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x11));
}
UINT WINAPI fake_GetDpiForWindow(HWND window) {
  // A per-monitor aware window has its monitor's DPI; an unaware one is drawn at 96 and scaled.
  return window == fake_window && aware ? layout->monitors[monitor_at(created_at)].dpi : 96;
}
BOOL WINAPI fake_GetCursorPos(POINT* point) {
  *point = layout->cursor;
  return TRUE;
}
HMONITOR WINAPI fake_MonitorFromPoint(POINT point, DWORD) {
  return monitor_handle(monitor_at(point));
}
BOOL WINAPI fake_GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
  intptr_t index = reinterpret_cast<intptr_t>(monitor) - 0x3000;
  if (index < 0 || index > 1 || info->cbSize < sizeof *info) {
    return FALSE;
  }
  info->rcMonitor = layout->monitors[index].area;
  info->rcWork = layout->monitors[index].work;
  info->dwFlags = index == 0 ? MONITORINFOF_PRIMARY : 0;
  return TRUE;
}
ATOM WINAPI fake_RegisterClassW(const WNDCLASSW*) { return 0xC001; }
HWND WINAPI fake_CreateWindowExW(DWORD, LPCWSTR, LPCWSTR, DWORD, int x, int y, int, int, HWND,
                                 HMENU, HINSTANCE, LPVOID) {
  created_at = {x, y};
  return fake_window;
}
BOOL WINAPI fake_DestroyWindow(HWND) { return TRUE; }
LRESULT WINAPI fake_DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }
BOOL WINAPI fake_GetMessageW(MSG*, HWND, UINT, UINT) {
  WaitForSingleObject(closed, INFINITE);
  return FALSE;  // WM_QUIT
}
LRESULT WINAPI fake_DispatchMessageW(const MSG*) { return 0; }
BOOL WINAPI fake_PostMessageW(HWND, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) {
    SetEvent(closed);
  }
  return TRUE;
}
void WINAPI fake_PostQuitMessage(int) {}
UINT_PTR WINAPI fake_SetTimer(HWND, UINT_PTR id, UINT, TIMERPROC) { return id; }
BOOL WINAPI fake_UpdateLayeredWindow(HWND, HDC, POINT* position, SIZE* size, HDC, POINT*, COLORREF,
                                     BLENDFUNCTION*, DWORD) {
  if (position != nullptr) {
    drawn_at = *position;
  }
  if (size != nullptr) {
    drawn_size = *size;
  }
  return TRUE;
}
BOOL WINAPI fake_ShowWindow(HWND, int) {
  SetEvent(shown);
  return FALSE;
}
BOOL WINAPI fake_EnumWindows(WNDENUMPROC, LPARAM) { return TRUE; }
BOOL WINAPI fake_IsWindowVisible(HWND) { return FALSE; }
DWORD WINAPI fake_GetWindowThreadProcessId(HWND, DWORD*) { return 0; }
BOOL WINAPI fake_AllowSetForegroundWindow(DWORD) { return TRUE; }
HDC WINAPI fake_CreateCompatibleDC(HDC) { return fake_dc; }
HBITMAP WINAPI fake_CreateDIBSection(HDC, const BITMAPINFO* info, UINT, void** bits, HANDLE,
                                     DWORD) {
  bitmap_width = info->bmiHeader.biWidth;
  bitmap_height = info->bmiHeader.biHeight;
  LONG rows = bitmap_height < 0 ? -bitmap_height : bitmap_height;
  bitmap_pixels.assign(static_cast<size_t>(bitmap_width) * rows, 0);
  *bits = bitmap_pixels.data();
  return fake_bitmap;
}
HGDIOBJ WINAPI fake_SelectObject(HDC, HGDIOBJ) { return nullptr; }
BOOL WINAPI fake_DeleteObject(HGDIOBJ) { return TRUE; }
BOOL WINAPI fake_DeleteDC(HDC) { return TRUE; }

struct FakeFunction {
  const char* name;
  FARPROC function;
};

template <typename Function>
FARPROC as_procedure(Function function) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

const FakeFunction fake_functions[] = {
    {"SetThreadDpiAwarenessContext", as_procedure(fake_SetThreadDpiAwarenessContext)},
    {"GetDpiForWindow", as_procedure(fake_GetDpiForWindow)},
    {"GetCursorPos", as_procedure(fake_GetCursorPos)},
    {"MonitorFromPoint", as_procedure(fake_MonitorFromPoint)},
    {"GetMonitorInfoW", as_procedure(fake_GetMonitorInfoW)},
    {"RegisterClassW", as_procedure(fake_RegisterClassW)},
    {"CreateWindowExW", as_procedure(fake_CreateWindowExW)},
    {"DestroyWindow", as_procedure(fake_DestroyWindow)},
    {"DefWindowProcW", as_procedure(fake_DefWindowProcW)},
    {"GetMessageW", as_procedure(fake_GetMessageW)},
    {"DispatchMessageW", as_procedure(fake_DispatchMessageW)},
    {"PostMessageW", as_procedure(fake_PostMessageW)},
    {"PostQuitMessage", as_procedure(fake_PostQuitMessage)},
    {"SetTimer", as_procedure(fake_SetTimer)},
    {"UpdateLayeredWindow", as_procedure(fake_UpdateLayeredWindow)},
    {"ShowWindow", as_procedure(fake_ShowWindow)},
    {"EnumWindows", as_procedure(fake_EnumWindows)},
    {"IsWindowVisible", as_procedure(fake_IsWindowVisible)},
    {"GetWindowThreadProcessId", as_procedure(fake_GetWindowThreadProcessId)},
    {"AllowSetForegroundWindow", as_procedure(fake_AllowSetForegroundWindow)},
    {"CreateCompatibleDC", as_procedure(fake_CreateCompatibleDC)},
    {"CreateDIBSection", as_procedure(fake_CreateDIBSection)},
    {"SelectObject", as_procedure(fake_SelectObject)},
    {"DeleteObject", as_procedure(fake_DeleteObject)},
    {"DeleteDC", as_procedure(fake_DeleteDC)},
};

// The image's one colour, opaque and premultiplied (BGRA).
constexpr uint32_t image_colour = 0xFFC83232;

// Shows the splash of this program's resources on the fake window system of layout
// `arguments[0]` and prints what it asked for: "created X Y", "drawn X Y W H", "bitmap W H
// COLOUR" (the colour at the bitmap's centre).
TALVEN_SCENARIO(splash_placement) {
  layout = &layouts[_wtoi(arguments.at(0).c_str())];
  shown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  static SeamHook<&SystemCalls::LoadLibraryExW> load(
      [](auto real, LPCWSTR name, HANDLE file, DWORD flags) {
        if (_wcsicmp(name, L"user32.dll") == 0) {
          return fake_user32;
        }
        return _wcsicmp(name, L"gdi32.dll") == 0 ? fake_gdi32 : real(name, file, flags);
      });
  static SeamHook<&SystemCalls::GetProcAddress> look_up(
      [](auto real, HMODULE module, LPCSTR name) -> FARPROC {
        if (module != fake_user32 && module != fake_gdi32) {
          return real(module, name);
        }
        for (const FakeFunction& fake : fake_functions) {
          if (strcmp(fake.name, name) == 0) {
            return fake.function;
          }
        }
        return nullptr;
      });
  // The splash looks for a display before it starts; the fake one needs none.
  SetEnvironmentVariableW(L"DISPLAY", L":0");
  splash_show();
  if (WaitForSingleObject(shown, 60000) != WAIT_OBJECT_0) {
    printf("never shown\n");
    return 1;
  }
  splash_close();
  LONG rows = bitmap_height < 0 ? -bitmap_height : bitmap_height;
  uint32_t centre = bitmap_pixels.empty()
                        ? 0
                        : bitmap_pixels[static_cast<size_t>(rows / 2) * bitmap_width +
                                        static_cast<size_t>(bitmap_width / 2)];
  printf("created %ld %ld\ndrawn %ld %ld %ld %ld\nbitmap %ld %ld %08X\n", created_at.x,
         created_at.y, drawn_at.x, drawn_at.y, drawn_size.cx, drawn_size.cy, bitmap_width, rows,
         centre);
  return 0;
}

// --- The cases ----------------------------------------------------------------------------------

// A Zstandard frame of `data` in raw blocks: what the launcher decodes, without a compressor.
std::string raw_zstd_frame(const std::string& data) {
  std::string frame = {'\x28', '\xB5', '\x2F', '\xFD'};
  frame += '\xA0';  // one segment, a 4-byte content size, no checksum, no dictionary
  uint32_t size = static_cast<uint32_t>(data.size());
  frame.append(reinterpret_cast<const char*>(&size), 4);
  constexpr size_t block_limit = 128 * 1024;
  for (size_t at = 0; at < data.size(); at += block_limit) {
    size_t length = std::min(block_limit, data.size() - at);
    uint32_t header = static_cast<uint32_t>(length << 3) | (at + length == data.size() ? 1 : 0);
    frame.append(reinterpret_cast<const char*>(&header), 3);  // type 0: raw
    frame.append(data, at, length);
  }
  return frame;
}

// A copy of this program carrying a splash of one colour, `width` x `height`, as talven-pack
// stores it.
std::wstring program_with_splash(const ScratchDirectory& scratch, uint32_t width, uint32_t height) {
  std::wstring copy = scratch.path() + L"\\with-splash.exe";
  EXPECT_TRUE(CopyFileW(self_path().c_str(), copy.c_str(), FALSE));
  std::string pixels(size_t{width} * height * 4, '\0');
  for (size_t at = 0; at < pixels.size(); at += 4) {
    memcpy(&pixels[at], &image_colour, 4);
  }
  std::string frame = raw_zstd_frame(pixels);
  SplashHeader header = {};
  memcpy(header.magic, splash_magic, sizeof splash_magic);
  header.width = width;
  header.height = height;
  header.bar_colour = splash_bar_none;
  header.timeout_seconds = splash_default_timeout_seconds;
  header.pixels_size = frame.size();
  std::string resource(reinterpret_cast<const char*>(&header), sizeof header);
  resource += frame;
  HANDLE update = BeginUpdateResourceW(copy.c_str(), FALSE);
  EXPECT_NE(update, nullptr);
  EXPECT_TRUE(UpdateResourceW(update, MAKEINTRESOURCEW(splash_resource_type),
                              MAKEINTRESOURCEW(splash_resource_id),
                              MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), resource.data(),
                              static_cast<DWORD>(resource.size())));
  EXPECT_TRUE(EndUpdateResourceW(update, FALSE));
  return copy;
}

TEST(SplashPlacement, CentredOnTheCursorsMonitorAtItsDpi) {
  for (size_t i = 0; i < sizeof layouts / sizeof *layouts; ++i) {
    const Layout& expected = layouts[i];
    SCOPED_TRACE(expected.name);
    ScratchDirectory scratch;
    std::wstring program =
        program_with_splash(scratch, expected.image_width, expected.image_height);
    ProcessResult result = run_process(
        program, quote_arguments({program, L"--scenario=splash_placement", std::to_wstring(i)}));
    ASSERT_EQ(result.exit_code, 0u) << result.out << result.err;
    long created_x = 0, created_y = 0, x = 0, y = 0, width = 0, height = 0, bitmap_width = 0,
         bitmap_height = 0;
    unsigned colour = 0;
    ASSERT_EQ(sscanf(result.out.c_str(), "created %ld %ld drawn %ld %ld %ld %ld bitmap %ld %ld %X",
                     &created_x, &created_y, &x, &y, &width, &height, &bitmap_width, &bitmap_height,
                     &colour),
              9)
        << result.out;
    // Made on the monitor it is shown on, so that the system gives it that monitor's DPI.
    EXPECT_EQ(created_x, expected.created_at.x);
    EXPECT_EQ(created_y, expected.created_at.y);
    EXPECT_EQ(x, expected.window.left);
    EXPECT_EQ(y, expected.window.top);
    EXPECT_EQ(width, expected.window.right - expected.window.left);
    EXPECT_EQ(height, expected.window.bottom - expected.window.top);
    // The image itself, scaled to the window: the bitmap drawn is the window's size.
    EXPECT_EQ(bitmap_width, width);
    EXPECT_EQ(bitmap_height, height);
    EXPECT_EQ(colour, image_colour);
  }
}

}  // namespace
