/*
 * Draws the tray model as a Win32 notification icon attached to a window that is never shown.
 * runTray registers the class, creates that window and adds the icon, whose callback message goes
 * to wndProc, then pumps messages until a quit is posted. wndProc hands menu commands and icon
 * clicks to the model, and apply turns each Reaction into a tooltip update, a popup menu or the
 * end of the loop. The window handle and the model are file globals, so only one tray runs at a
 * time.
 */
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <vector>

#include "codec/utf16_windows.hpp"
#include "tray/tray_shell.hpp"

namespace rh::tray {

// The full record of 64-bit Windows, balloon icon included.
static_assert(sizeof(NOTIFYICONDATAW) == 976);

namespace {

// Message numbers from WM_USER upward are free for a window's own use; the icon reports its mouse
// events under this one.
constexpr UINT WM_TRAYICON = WM_USER + 1;

// Written once by runTray before the loop; the tray lives on that thread.
HWND globalHwnd = nullptr;
TrayModel* activeModel = nullptr;

void copyTip(NOTIFYICONDATAW& nid, const std::string& text) {
  const std::wstring wide = toWide(text);
  // szTip holds a fixed number of wide characters, so the text is cut to one less and the
  // terminator still fits.
  const std::size_t n = std::min<std::size_t>(wide.size(), std::size(nid.szTip) - 1);
  std::wmemcpy(nid.szTip, wide.data(), n);
  nid.szTip[n] = L'\0';
}

void updateTrayTooltip() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = globalHwnd;
  nid.uID = ID_TRAYICON;
  nid.uFlags = NIF_TIP;
  copyTip(nid, activeModel->tooltip());
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

HICON loadTrayIcon() {
  if (auto path = iconPathBesideExecutable()) {
    if (auto icon = static_cast<HICON>(
            LoadImageW(nullptr, path->wstring().c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE)))
      return icon;
  }
  // When the icon file is missing or cannot be loaded, the stock application icon is used instead.
  return LoadIconW(nullptr, IDI_APPLICATION);
}

void showMenu(HWND hwnd) {
  POINT pt{};
  GetCursorPos(&pt);
  HMENU menu = CreatePopupMenu();
  for (const MenuItem& item : activeModel->menu()) {
    if (item.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    if (item.checked) flags |= MF_CHECKED;
    if (item.isDefault) flags |= MF_DEFAULT;
    AppendMenuW(menu, flags, item.id, toWide(item.text).c_str());
    if (item.isDefault) SetMenuDefaultItem(menu, item.id, FALSE);
  }
  // The window must be in the foreground before TrackPopupMenu is called; otherwise the menu does
  // not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd);
  // Returns once the menu closes; a chosen item comes back to wndProc as WM_COMMAND carrying its
  // id.
  TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_LEFTALIGN | TPM_LEFTBUTTON, pt.x, pt.y, 0, hwnd, nullptr);
  DestroyMenu(menu);
}

void apply(HWND hwnd, const Reaction& r) {
  if (r.tooltipChanged) updateTrayTooltip();
  if (r.showMenu) showMenu(hwnd);
  if (r.quit) PostQuitMessage(0);
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_COMMAND: apply(hwnd, activeModel->command(LOWORD(wParam))); return 0;
    case WM_TRAYICON: {
      // No icon version is set, so lParam carries the mouse message itself; anything other than a
      // left or right button release becomes Other, which the model ignores.
      const Click click = lParam == WM_LBUTTONUP   ? Click::LeftUp
                          : lParam == WM_RBUTTONUP ? Click::RightUp
                                                   : Click::Other;
      apply(hwnd, activeModel->iconClicked(click));
      return 0;
    }
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

Error runTray(TrayModel& model, const std::function<void()>& onExit) {
  activeModel = &model;
  HINSTANCE module = GetModuleHandleW(nullptr);
  const std::wstring className = toWide(kWindowClass);
  const std::wstring title = toWide(kWindowTitle);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = wndProc;
  wc.hInstance = module;
  wc.lpszClassName = className.c_str();
  RegisterClassExW(&wc);

  globalHwnd = CreateWindowExW(0, className.c_str(), title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);

  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = globalHwnd;
  nid.uID = ID_TRAYICON;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = WM_TRAYICON;
  nid.hIcon = loadTrayIcon();
  copyTip(nid, model.tooltip());
  Shell_NotifyIconW(NIM_ADD, &nid);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  Shell_NotifyIconW(NIM_DELETE, &nid);
  if (onExit) onExit();
  return {};
}

void openInBrowser(const std::string& url) {
  // The command line is ours; the address is a fixed one, quoted anyway.
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler \"" + toWide(url) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

std::optional<std::filesystem::path> iconPathBesideExecutable() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A result equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call repeats, up to 32768 characters.
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)).parent_path() / kIconFile;
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace rh::tray
