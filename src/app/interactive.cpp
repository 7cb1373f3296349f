/*
 * Builds the tray's three commands; they capture server and state by reference, so both must
 * outlive the result.
 */
#include "app/interactive.hpp"

#include "tray/tray_shell.hpp"

namespace rh::app {

tray::TrayCommands trayCommands(HttpServerSlot& server, AppState& state) {
  return {[&state] { return state.paused(); }, [&server, &state] { ToggleServer(server, state); },
          [](const std::string& url) { tray::openInBrowser(url); }};
}

}  // namespace rh::app
