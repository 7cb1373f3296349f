/*
 * Turns tray events into calls on the wired TrayCommands and returns a Reaction that tells the
 * shell what to redraw, quit or pop up. Any command function left unset is skipped, and an unset
 * isPaused reads as not paused.
 */
#include "tray/tray_model.hpp"

#include <utility>

namespace rh::tray {

TrayModel::TrayModel(TrayCommands commands) : commands_(std::move(commands)), tooltip_(kTooltipRunning) {}

std::vector<MenuItem> TrayModel::menu() const {
  const bool paused = commands_.isPaused && commands_.isPaused();
  return {
      {IDM_DASHBOARD, "Open Dashboard", false, true, false},
      {IDM_PAUSE, "Pause Service", paused, false, false},
      {0, "", false, false, true},
      {IDM_EXIT, "Exit", false, false, false},
  };
}

Reaction TrayModel::command(unsigned id) {
  Reaction r;
  switch (id) {
    case IDM_EXIT: r.quit = true; break;
    case IDM_DASHBOARD:
      if (commands_.launch) commands_.launch(kDashboardUrl);
      break;
    case IDM_PAUSE: {
      if (commands_.togglePause) commands_.togglePause();
      // The flag is read back after the toggle instead of being inverted here, so the tooltip
      // shows the state the toggle actually left.
      const bool paused = commands_.isPaused && commands_.isPaused();
      tooltip_ = paused ? kTooltipStopped : kTooltipRunning;
      r.tooltipChanged = true;
      break;
    }
    default: break;
  }
  return r;
}

Reaction TrayModel::iconClicked(Click click) {
  Reaction r;
  if (click == Click::LeftUp) {
    if (commands_.launch) commands_.launch(kDashboardUrl);
  } else if (click == Click::RightUp) {
    r.showMenu = true;
  }
  return r;
}

}  // namespace rh::tray
