#include "app/service.hpp"

#include <algorithm>
#include <chrono>

namespace rh::app {

void ControlRequests::push(std::uint32_t code) {
  {
    std::lock_guard lock(mu_);
    codes_.push_back(code);
  }
  cv_.notify_one();
}

std::uint32_t ControlRequests::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !codes_.empty(); });
  const std::uint32_t code = codes_.front();
  codes_.pop_front();
  return code;
}

std::pair<bool, std::uint32_t> bridgeService::Execute(const std::vector<std::string>&, ControlRequests& requests,
                                                      const StatusOutlet& status) {
  // Running is reported before the server listens, and no pending states.
  status(ServiceStatus{kStateRunning, kAcceptStop | kAcceptShutdown, 0, 0, 0, 0});
  startServer(server_, routes_);
  for (;;) {
    const std::uint32_t code = requests.next();
    // Interrogate and everything else is taken and dropped, with no reply.
    if (code == kControlStop || code == kControlShutdown) break;
  }
  stopHTTPServer(server_);
  return {false, 0};
}

bool waitServing(HttpServerSlot& slot, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::shared_ptr<http::HttpServer> server;
  {
    // Running is reported before the start has made its server: a wait that
    // begins from that report waits for the server too.
    std::unique_lock lock(slot.serverMux);
    slot.serverClaimed.wait_until(lock, deadline, [&] { return slot.httpServer != nullptr; });
    server = slot.httpServer;
  }
  if (!server) return false;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return server->waitListening(std::max(left, std::chrono::milliseconds(0))).has_value();
}

}  // namespace rh::app
