#include "app/app.hpp"
#include "endpoints/agent_routes.hpp"
#include "endpoints/server_control.hpp"
#include "state/app_state.hpp"

int main() {
  using namespace rh;
  app::holdStopRequests();
  // The cloud link comes up first: it loads the configuration and starts its
  // background tasks before anything else runs.
  app::initCloud();

  static AgentContext context{appState, {}};
  startServer(localServer, makeAgentRoutes(context));

  app::waitForStopRequest();
  stopHTTPServer(localServer);
  return 0;
}
