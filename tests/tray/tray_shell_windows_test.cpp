// The Win32 tray, driven through its window's own messages, with the
// notification-area calls recorded on their way to the shell. Run on a
// private X server by tray_xvfb_test.sh, which also takes the screenshot
// asked for here.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tray/tray_shell.hpp"

// The import slot through which the tray's code reaches shell32.
extern "C" decltype(&Shell_NotifyIconW) __imp_Shell_NotifyIconW;

namespace {

using namespace std::chrono_literals;

constexpr UINT kCloseMenu = WM_APP + 1;

struct SeenItem {
  UINT id;
  std::wstring text;
  UINT state;
};

struct NotifyCall {
  DWORD message;
  NOTIFYICONDATAW data;
  BOOL result;
};

std::mutex seenMu;  // guards everything below it
std::vector<std::vector<SeenItem>> menus;
std::vector<UINT> defaults;
int menusClosed = 0;
std::vector<NotifyCall> notifyCalls;
WNDPROC trayProc = nullptr;
decltype(&Shell_NotifyIconW) realNotify = nullptr;

BOOL WINAPI recordNotify(DWORD message, PNOTIFYICONDATAW data) {
  NotifyCall call{message, {}, FALSE};
  std::memcpy(&call.data, data, std::min<std::size_t>(data->cbSize, sizeof(NOTIFYICONDATAW)));
  call.result = realNotify(message, data);
  std::lock_guard lock(seenMu);
  notifyCalls.push_back(call);
  return call.result;
}

void hookNotify() {
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(&__imp_Shell_NotifyIconW, sizeof(void*), PAGE_READWRITE, &old));
  realNotify = __imp_Shell_NotifyIconW;
  __imp_Shell_NotifyIconW = recordNotify;
  VirtualProtect(&__imp_Shell_NotifyIconW, sizeof(void*), old, &old);
}

// Sits in front of the tray's window procedure: records each popup menu as
// it opens; the test closes it, as a user pressing Escape would.
LRESULT CALLBACK spy(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITMENUPOPUP) {
    HMENU menu = reinterpret_cast<HMENU>(wParam);
    std::vector<SeenItem> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[64] = {};
      GetMenuStringW(menu, i, text, 64, MF_BYPOSITION);
      items.push_back({GetMenuItemID(menu, i), text, GetMenuState(menu, i, MF_BYPOSITION)});
    }
    std::lock_guard lock(seenMu);
    menus.push_back(items);
    defaults.push_back(GetMenuDefaultItem(menu, FALSE, 0));
  } else if (msg == kCloseMenu) {
    EndMenu();
    return 0;
  } else if (msg == WM_EXITMENULOOP) {
    std::lock_guard lock(seenMu);
    ++menusClosed;
  }
  return CallWindowProcW(trayProc, hwnd, msg, wParam, lParam);
}

std::size_t menusSeen() {
  std::lock_guard lock(seenMu);
  return menus.size();
}

int closedMenus() {
  std::lock_guard lock(seenMu);
  return menusClosed;
}

bool menuShown() {
  HWND popup = FindWindowW(L"#32768", nullptr);
  return popup && IsWindowVisible(popup);
}

// The wrapper's folder for artifacts, as Windows sees it; empty when the
// test runs without the wrapper.
std::filesystem::path screenshotDir() {
  const char* dir = std::getenv("RH_SCREENSHOT_DIR");
  if (!dir || !*dir) return {};
  std::string p = dir;
  if (p[0] == '/') p = "Z:" + p;
  return std::filesystem::path(p);
}

// Every byte of the record is zero apart from the fields named here.
void expectOnlyFieldsSet(NOTIFYICONDATAW d) {
  d.cbSize = 0;
  d.hWnd = nullptr;
  d.uID = 0;
  d.uFlags = 0;
  d.uCallbackMessage = 0;
  d.hIcon = nullptr;
  std::memset(d.szTip, 0, sizeof(d.szTip));
  const auto* bytes = reinterpret_cast<const unsigned char*>(&d);
  for (std::size_t i = 0; i < sizeof(d); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(TrayShellWindows, IconRecordMenuAndCommandsThroughItsMessages) {
  hookNotify();
  std::atomic<bool> paused{false}, exited{false}, returned{false};
  std::atomic<int> toggles{0};
  std::mutex launchMu;
  std::vector<std::string> launched;
  rh::tray::TrayModel model({[&] { return paused.load(); },
                             [&] {
                               ++toggles;
                               paused = !paused;
                             },
                             [&](const std::string& url) {
                               std::lock_guard lock(launchMu);
                               launched.push_back(url);
                             }});
  std::thread tray([&] {
    (void)rh::tray::runTray(model, [&] { exited = true; });
    returned = true;
  });

  HWND hwnd = nullptr;
  ASSERT_TRUE(
      rh::test::waitFor([&] { return (hwnd = FindWindowW(L"DeskCourierTray", L"DeskCourier")) != nullptr; }, 30s));
  trayProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(spy)));
  ASSERT_TRUE(trayProc);

  // The first menu stays open for the screenshot.
  PostMessageW(hwnd, WM_USER + 1, 0, WM_RBUTTONUP);
  ASSERT_TRUE(rh::test::waitFor([] { return menusSeen() == 1; }, 10s));
  if (const auto dir = screenshotDir(); !dir.empty()) {
    EXPECT_TRUE(rh::test::waitFor(menuShown, 10s));
    std::ofstream(dir / "tray-menu.request") << "menu open\n";
    EXPECT_TRUE(rh::test::waitFor([&] { return std::filesystem::exists(dir / "tray-menu.xwd"); }, 20s));
  }
  PostMessageW(hwnd, kCloseMenu, 0, 0);
  ASSERT_TRUE(rh::test::waitFor([] { return closedMenus() == 1; }, 10s));

  PostMessageW(hwnd, WM_COMMAND, 103, 0);
  ASSERT_TRUE(rh::test::waitFor([&] { return toggles == 1; }));
  PostMessageW(hwnd, WM_USER + 1, 0, WM_RBUTTONUP);
  ASSERT_TRUE(rh::test::waitFor([] { return menusSeen() == 2; }, 10s));
  PostMessageW(hwnd, kCloseMenu, 0, 0);
  ASSERT_TRUE(rh::test::waitFor([] { return closedMenus() == 2; }, 10s));
  PostMessageW(hwnd, WM_USER + 1, 0, WM_LBUTTONDOWN);  // a press alone does nothing
  PostMessageW(hwnd, WM_USER + 1, 0, WM_LBUTTONUP);
  PostMessageW(hwnd, WM_COMMAND, 102, 0);
  ASSERT_TRUE(rh::test::waitFor([&] {
    std::lock_guard lock(launchMu);
    return launched.size() == 2;
  }));

  PostMessageW(hwnd, WM_COMMAND, 101, 0);
  EXPECT_TRUE(rh::test::waitFor([&] { return returned.load(); }, 10s));
  EXPECT_TRUE(exited);
  if (returned) {
    tray.join();
  } else {
    tray.detach();
  }

  std::lock_guard lock(seenMu);
  for (std::size_t m = 0; m < 2; ++m) {
    const auto& items = menus[m];
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].id, 102u);
    EXPECT_EQ(items[0].text, L"Open Dashboard");
    EXPECT_EQ(items[1].id, 103u);
    EXPECT_EQ(items[1].text, L"Pause Service");
    EXPECT_EQ((items[1].state & MF_CHECKED) != 0, m == 1) << "menu " << m;
    EXPECT_NE(items[2].state & MF_SEPARATOR, 0u);
    EXPECT_EQ(items[3].id, 101u);
    EXPECT_EQ(items[3].text, L"Exit");
    EXPECT_EQ(defaults[m], 102u);
  }
  {
    std::lock_guard launchLock(launchMu);
    EXPECT_EQ(launched,
              (std::vector<std::string>{"http://localhost:8000/dashboard", "http://localhost:8000/dashboard"}));
  }

  // Added with the full record, the tooltip changed once by the toggle, and
  // removed at the end.
  ASSERT_EQ(notifyCalls.size(), 3u);
  const NotifyCall& add = notifyCalls[0];
  EXPECT_EQ(add.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_TRUE(add.result);
  EXPECT_EQ(add.data.cbSize, 976u);
  EXPECT_EQ(add.data.hWnd, hwnd);
  EXPECT_EQ(add.data.uID, 100u);
  EXPECT_EQ(add.data.uFlags, 7u);
  EXPECT_EQ(add.data.uCallbackMessage, 1025u);
  // The build puts icon.ico beside the test, so not the standard icon.
  EXPECT_NE(add.data.hIcon, nullptr);
  EXPECT_NE(add.data.hIcon, LoadIconW(nullptr, IDI_APPLICATION));
  EXPECT_EQ(std::wstring(add.data.szTip), L"relayHARBOR - Running");
  expectOnlyFieldsSet(add.data);

  const NotifyCall& modify = notifyCalls[1];
  EXPECT_EQ(modify.message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(modify.data.cbSize, 976u);
  EXPECT_EQ(modify.data.hWnd, hwnd);
  EXPECT_EQ(modify.data.uID, 100u);
  EXPECT_EQ(modify.data.uFlags, 4u);
  EXPECT_EQ(modify.data.uCallbackMessage, 0u);
  EXPECT_EQ(modify.data.hIcon, nullptr);
  EXPECT_EQ(std::wstring(modify.data.szTip), L"relayHARBOR - Stopped");
  expectOnlyFieldsSet(modify.data);

  const NotifyCall& remove = notifyCalls[2];
  EXPECT_EQ(remove.message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(remove.data.hWnd, hwnd);
  EXPECT_EQ(remove.data.uID, 100u);
}

}  // namespace
