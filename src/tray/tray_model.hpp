#pragma once
// What the tray shows and what its commands do, apart from any windowing
// system: the platform shells only draw this model and hand it the user's
// clicks.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rh::tray {

// Identifiers and texts shared by every shell.
inline constexpr unsigned ID_TRAYICON = 100;
inline constexpr unsigned IDM_EXIT = 101;
inline constexpr unsigned IDM_DASHBOARD = 102;
inline constexpr unsigned IDM_PAUSE = 103;
inline constexpr const char* kWindowClass = "DeskCourierTray";
inline constexpr const char* kWindowTitle = "DeskCourier";
inline constexpr const char* kTooltipRunning = "relayHARBOR - Running";
inline constexpr const char* kTooltipStopped = "relayHARBOR - Stopped";
inline constexpr const char* kIconFile = "icon.ico";
inline constexpr const char* kDashboardUrl = "http://localhost:8000/dashboard";

struct MenuItem {
  unsigned id = 0;  // 0 for the separator
  std::string text;
  bool checked = false;
  bool isDefault = false;
  bool separator = false;
};

// The actions the tray runs, wired by the program.
struct TrayCommands {
  std::function<bool()> isPaused;                      // reads the pause flag
  std::function<void()> togglePause;                   // pause or resume the local server
  std::function<void(const std::string& url)> launch;  // opens an address in the browser
};

// What a shell has to do after the model handled an event.
struct Reaction {
  bool quit = false;            // end the message loop
  bool tooltipChanged = false;  // show tooltip() again
  bool showMenu = false;        // pop up menu() at the cursor
};

enum class Click { LeftUp, RightUp, Other };

class TrayModel {
 public:
  explicit TrayModel(TrayCommands commands);

  // Built anew for every showing, so the check mark is the flag's value now.
  std::vector<MenuItem> menu() const;

  // Follows the start-up text and the tray's own toggle only: a pause
  // through the local API shows in the menu's check mark, not here.
  const std::string& tooltip() const { return tooltip_; }

  Reaction command(unsigned id);
  Reaction iconClicked(Click click);

 private:
  TrayCommands commands_;
  std::string tooltip_;
};

}  // namespace rh::tray
