#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "app/interactive.hpp"
#include "app/service.hpp"
#include "endpoints/agent_routes.hpp"
#include "endpoints/server_control.hpp"
#include "state/app_state.hpp"
#include "tray/tray_shell.hpp"

int main() {
  using namespace rh;
  using namespace std::chrono_literals;
  app::holdStopRequests();
  // The cloud link comes up first: it loads the configuration and starts its
  // background tasks before anything else runs.
  app::initCloud();

  static AgentContext context{appState, {}};
  auto routes = makeAgentRoutes(context);

  // A failed test counts as an interactive start.
  const auto service = app::runsAsService();
  if (service.ok() && *service) {
    app::bridgeService handler(localServer, routes);
    (void)app::runAsService("relayHARBOR", handler, [] { return app::waitServing(localServer, 30s); });
    return 0;
  }

  startServer(localServer, routes);
  tray::TrayModel model(app::trayCommands(localServer, appState));
  if (!tray::runTray(model, [] {})) {
    // "Exit": the server and the cloud link are not stopped first; they end
    // with the process.
    std::fflush(nullptr);
    std::_Exit(0);
  }

  // No desktop to show a tray on: headless, like the service.
  app::waitForStopRequest();
  stopHTTPServer(localServer);
  return 0;
}
