#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/cloud_config.hpp"
#include "cloud/http_client.hpp"
#include "state/app_state.hpp"
#include "http/router.hpp"

namespace rh {

// What the agent's endpoints reach. The product passes its process-wide
// records; tests pass their own.
struct AgentContext {
  AppState& app;
  std::string staticRoot;  // folder of the image files; empty: the working directory at request time

  // The cloud link. Unset members stand for the process's own: cloudConfig(),
  // cloudClient(), passThroughClient(), cloudPoller().start(), restartTCPProxy().
  cloud::CloudConfigStore* cloudStore = nullptr;
  cloud::HttpClient* cloudHttp = nullptr;    // account calls, with the time limit
  cloud::HttpClient* passThrough = nullptr;  // relayed calls, without one
  std::function<void()> startPolling = nullptr;
  std::function<void()> restartProxy = nullptr;
  // This machine's host names and interface addresses; unset: asked of the
  // system at each request.
  std::function<std::vector<std::string>()> machineNames = nullptr;

  cloud::CloudConfigStore& store() const;
  cloud::HttpClient& accountClient() const;
  cloud::HttpClient& relayClient() const;
  void startPollingLoop() const;
  void restartVirtualPrinter() const;
};

// The agent's 20 routes, in their fixed order.
std::shared_ptr<http::Router> makeAgentRoutes(AgentContext& ctx);

}  // namespace rh
