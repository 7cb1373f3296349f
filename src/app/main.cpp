#include <csignal>
#include <condition_variable>
#include <mutex>

#include "app/app_state.hpp"
#include "cloud/cloud_config.hpp"
#include "server/agent_routes.hpp"
#include "server/server_control.hpp"

namespace {

std::mutex stopMu;
std::condition_variable stopCv;
volatile std::sig_atomic_t stopSignal = 0;

}  // namespace

int main() {
  using namespace rh;
  // The cloud link comes up first: it loads the configuration and starts its
  // background tasks before anything else runs.
  cloud::initCloudFeature();

  static AgentContext context{appState, {}};
  startServer(localServer, makeAgentRoutes(context));

  // Runs until SIGINT or SIGTERM, then stops the server gracefully.
  std::signal(SIGINT, [](int) { stopSignal = 1; });
  std::signal(SIGTERM, [](int) { stopSignal = 1; });
  std::unique_lock lock(stopMu);
  while (!stopSignal) stopCv.wait_for(lock, std::chrono::milliseconds(200));
  stopHTTPServer(localServer);
  return 0;
}
