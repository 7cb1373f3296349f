#pragma once
#include <memory>
#include <string>

#include "state/app_state.hpp"
#include "http/router.hpp"

namespace rh {

// What the agent's endpoints reach. The product passes its process-wide
// records; tests pass their own.
struct AgentContext {
  AppState& app;
  std::string staticRoot;  // folder of the image files; empty: the working directory at request time
};

// The agent's 20 routes, in their fixed order.
std::shared_ptr<http::Router> makeAgentRoutes(AgentContext& ctx);

}  // namespace rh
