#include "app/service.hpp"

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
  std::shared_ptr<http::HttpServer> server;
  {
    std::lock_guard lock(slot.serverMux);
    server = slot.httpServer;
  }
  return server && server->waitListening(timeout).has_value();
}

}  // namespace rh::app
