#pragma once
// The interactive run: the tray's commands wired to the local server.
#include "endpoints/server_control.hpp"
#include "state/app_state.hpp"
#include "tray/tray_model.hpp"

namespace rh::app {

// Pause toggles the server of `server` (ToggleServer), the flag is read
// from `state`, and addresses open in the user's browser.
tray::TrayCommands trayCommands(HttpServerSlot& server, AppState& state);

}  // namespace rh::app
