// The agent's route table and transport on 127.0.0.1:PORT, for benchmarks
// that must not take port 8000 from a running agent.
#include <cstdio>
#include <cstdlib>

#include "endpoints/agent_routes.hpp"
#include "http/http_server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  rh::AppState state;
  rh::AgentContext ctx{state, {}};
  rh::http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  rh::http::HttpServer server(rh::makeAgentRoutes(ctx), options);
  if (auto err = server.listenAndServe()) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }
}
