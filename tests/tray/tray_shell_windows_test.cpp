// The Win32 tray, driven through its window's own messages.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tray/tray_shell.hpp"

namespace {

using namespace std::chrono_literals;

struct SeenItem {
  UINT id;
  std::wstring text;
  UINT state;
};

std::mutex seenMu;  // guards menus
std::vector<std::vector<SeenItem>> menus;
std::vector<UINT> defaults;
WNDPROC trayProc = nullptr;

// Sits in front of the tray's window procedure: records each popup menu as
// it opens, then closes it as a user pressing Escape would.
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
    EndMenu();
  }
  return CallWindowProcW(trayProc, hwnd, msg, wParam, lParam);
}

std::size_t menusSeen() {
  std::lock_guard lock(seenMu);
  return menus.size();
}

TEST(TrayShellWindows, WindowMenuAndCommandsThroughItsMessages) {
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
  ASSERT_TRUE(rh::test::waitFor([&] { return (hwnd = FindWindowW(L"DeskCourierTray", L"DeskCourier")) != nullptr; }));
  trayProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(spy)));
  ASSERT_TRUE(trayProc);

  PostMessageW(hwnd, WM_USER + 1, 0, WM_RBUTTONUP);
  ASSERT_TRUE(rh::test::waitFor([] { return menusSeen() == 1; }));
  PostMessageW(hwnd, WM_COMMAND, 103, 0);
  ASSERT_TRUE(rh::test::waitFor([&] { return toggles == 1; }));
  PostMessageW(hwnd, WM_USER + 1, 0, WM_RBUTTONUP);
  ASSERT_TRUE(rh::test::waitFor([] { return menusSeen() == 2; }));
  PostMessageW(hwnd, WM_USER + 1, 0, WM_LBUTTONDOWN);  // a press alone does nothing
  PostMessageW(hwnd, WM_USER + 1, 0, WM_LBUTTONUP);
  PostMessageW(hwnd, WM_COMMAND, 102, 0);
  {
    ASSERT_TRUE(rh::test::waitFor([&] {
      std::lock_guard lock(launchMu);
      return launched.size() == 2;
    }));
  }

  {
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
  }
  EXPECT_EQ(model.tooltip(), "relayHARBOR - Stopped");
  {
    std::lock_guard lock(launchMu);
    EXPECT_EQ(launched, (std::vector<std::string>{"http://localhost:8000/dashboard", "http://localhost:8000/dashboard"}));
  }

  PostMessageW(hwnd, WM_COMMAND, 101, 0);
  EXPECT_TRUE(rh::test::waitFor([&] { return returned.load(); }));
  EXPECT_TRUE(exited);
  if (returned) {
    tray.join();
  } else {
    tray.detach();
  }
}

}  // namespace
