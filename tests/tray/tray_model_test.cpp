/*
 * Tests the tray's logic without a window. TrayModel builds its four-item menu, tooltip and click
 * handling from three callbacks: read the pause flag, toggle it, and launch a URL. Its results
 * tell the shell whether to quit, redraw the tooltip or show the menu.
 */
#include "tray/tray_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rh::tray::TrayModel;

// The tray's commands, wired to a plain flag and a launcher that records.
struct Wiring {
  bool paused = false;
  int toggles = 0;
  std::vector<std::string> launched;

  // The order is the flag reader, then the toggler, then the launcher; each lambda captures this,
  // so the Wiring must outlive the model.
  rh::tray::TrayCommands commands() {
    return {[this] { return paused; },
            [this] {
              ++toggles;
              paused = !paused;
            },
            [this](const std::string& url) { launched.push_back(url); }};
  }
};

TEST(TrayModel, MenuIsInOrderAndItsCheckMarkFollowsTheFlag) {
  Wiring w;
  TrayModel model(w.commands());
  // The check mark is read on each menu() call, so it tracks changes made outside the model.
  for (bool paused : {false, true, false}) {
    w.paused = paused;  // as "/api/pause" would set it, behind the tray's back
    const auto items = model.menu();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].id, 102u);
    EXPECT_EQ(items[0].text, "Open Dashboard");
    EXPECT_TRUE(items[0].isDefault);
    EXPECT_FALSE(items[0].checked);
    EXPECT_EQ(items[1].id, 103u);
    EXPECT_EQ(items[1].text, "Pause Service");
    EXPECT_EQ(items[1].checked, paused);
    EXPECT_FALSE(items[1].isDefault);
    EXPECT_TRUE(items[2].separator);
    EXPECT_EQ(items[2].id, 0u);
    EXPECT_EQ(items[3].id, 101u);
    EXPECT_EQ(items[3].text, "Exit");
    EXPECT_FALSE(items[3].checked);
  }
}

// The tooltip is refreshed only by the model's own toggle, from the flag's value afterwards. A
// flag reset to false leaves Stopped, the next toggle sets true (Stopped again), and the one after
// that gives Running.
TEST(TrayModel, TooltipFollowsOnlyTheTraysOwnToggle) {
  Wiring w;
  w.paused = true;  // the start-up text does not look at the flag
  TrayModel model(w.commands());
  EXPECT_EQ(model.tooltip(), "relayHARBOR - Running");

  w.paused = false;
  auto r = model.command(103);
  EXPECT_EQ(w.toggles, 1);
  EXPECT_TRUE(r.tooltipChanged);
  EXPECT_FALSE(r.quit);
  EXPECT_EQ(model.tooltip(), "relayHARBOR - Stopped");

  w.paused = false;  // resumed through the local API: the tooltip stays
  EXPECT_EQ(model.tooltip(), "relayHARBOR - Stopped");
  EXPECT_FALSE(model.menu()[1].checked);

  model.command(103);
  EXPECT_EQ(w.toggles, 2);
  EXPECT_EQ(model.tooltip(), "relayHARBOR - Stopped");  // the toggle paused again
  model.command(103);
  EXPECT_EQ(model.tooltip(), "relayHARBOR - Running");
}

TEST(TrayModel, CommandsAndClicksDispatch) {
  Wiring w;
  TrayModel model(w.commands());

  // Command 102 and a left-button release both launch the dashboard, hence two launches.
  auto r = model.command(102);
  EXPECT_FALSE(r.quit);
  EXPECT_FALSE(r.tooltipChanged);
  r = model.iconClicked(rh::tray::Click::LeftUp);
  EXPECT_FALSE(r.showMenu);
  EXPECT_EQ(w.launched,
            (std::vector<std::string>{"http://localhost:8000/dashboard", "http://localhost:8000/dashboard"}));

  EXPECT_TRUE(model.iconClicked(rh::tray::Click::RightUp).showMenu);
  r = model.iconClicked(rh::tray::Click::Other);
  EXPECT_FALSE(r.showMenu || r.quit || r.tooltipChanged);
  r = model.command(999);  // an unknown identifier does nothing
  EXPECT_FALSE(r.showMenu || r.quit || r.tooltipChanged);
  EXPECT_EQ(w.launched.size(), 2u);
  EXPECT_EQ(w.toggles, 0);

  // Exit only reports quit; it neither toggles nor launches.
  r = model.command(101);
  EXPECT_TRUE(r.quit);
  EXPECT_EQ(w.toggles, 0);
  EXPECT_EQ(w.launched.size(), 2u);
}

}  // namespace
