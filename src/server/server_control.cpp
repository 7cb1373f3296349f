#include "server/server_control.hpp"

#include <thread>

namespace rh {

HttpServerSlot localServer;

void startServer(HttpServerSlot& slot, std::shared_ptr<http::Handler> routes) {
  {
    std::lock_guard lock(slot.serverMux);
    slot.routes = std::move(routes);
  }
  std::thread([&slot] { startHTTPServer(slot); }).detach();
}

void startHTTPServer(HttpServerSlot& slot) {
  std::shared_ptr<http::HttpServer> server;
  {
    std::lock_guard lock(slot.serverMux);
    if (slot.serverRunning) return;
    server = std::make_shared<http::HttpServer>(slot.routes, slot.options);
    slot.httpServer = server;
    slot.serverRunning = true;
  }
  // A failed listen ends the task silently; serverRunning stays true so that
  // only a stop followed by a start tries again.
  (void)server->listenAndServe();
}

void stopHTTPServer(HttpServerSlot& slot) {
  std::lock_guard lock(slot.serverMux);
  if (!slot.serverRunning || !slot.httpServer) return;
  (void)slot.httpServer->shutdown(std::chrono::seconds(5));
  slot.serverRunning = false;
}

void ToggleServer(HttpServerSlot& slot, AppState& state) {
  const bool wasPaused = state.togglePaused();
  if (wasPaused) {
    std::thread([&slot] { startHTTPServer(slot); }).detach();
  } else {
    stopHTTPServer(slot);
  }
}

}  // namespace rh
