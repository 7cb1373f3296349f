#pragma once
// The tray drawn by the desktop: one pair of platform files draws a
// TrayModel and feeds it the user's clicks.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "codec/error.hpp"
#include "tray/tray_model.hpp"

namespace rh::tray {

// Shows the icon and runs the tray's message loop on the calling thread until
// "Exit" (or the end of the window or session), removes the icon, calls
// `onExit` and returns none. Returns an error at once, having shown nothing,
// when there is no desktop to show a tray on.
Error runTray(TrayModel& model, const std::function<void()>& onExit);

// Starts the user's default browser on `url` and returns at once, without
// waiting for it; a failure to start it is ignored.
void openInBrowser(const std::string& url);

// "icon.ico" beside the running executable, when it can be found at all.
std::optional<std::filesystem::path> iconPathBesideExecutable();

}  // namespace rh::tray
