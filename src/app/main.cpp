#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "app/interactive.hpp"
#include "app/service.hpp"
#include "endpoints/agent_routes.hpp"
#include "endpoints/server_control.hpp"
#include "state/app_state.hpp"
#include "tray/tray_shell.hpp"

namespace {

// After a stop: the cloud link's tasks end before the process's records are
// destroyed under them; one that does not end in time goes with the process.
int finish() {
  using namespace std::chrono_literals;
  if (!rh::app::stopCloud(5s)) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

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
    return finish();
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
  return finish();
}
