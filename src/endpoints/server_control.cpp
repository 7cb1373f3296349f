#include "endpoints/server_control.hpp"

namespace rh {

HttpServerSlot localServer;

HttpServerSlot::HttpServerSlot() : tasks(std::make_unique<tasks::TaskGroup>()) {}

HttpServerSlot::~HttpServerSlot() {
  stopHTTPServer(*this);
  // A request still running past the stop keeps the serve task alive; at the
  // process's end it is left to the exit rather than waited for.
  if (!tasks->stop(std::chrono::seconds(5))) (void)tasks.release();
}

namespace {

// The first steps of a start: a new server object, unless one runs.
std::shared_ptr<http::HttpServer> claimStart(HttpServerSlot& slot) {
  std::lock_guard lock(slot.serverMux);
  if (slot.serverRunning) return nullptr;
  slot.httpServer = std::make_shared<http::HttpServer>(slot.routes, slot.options);
  slot.serverRunning = true;
  slot.serverClaimed.notify_all();
  return slot.httpServer;
}

void serve(const std::shared_ptr<http::HttpServer>& server) {
  // A failed listen ends the task silently; serverRunning stays true so that
  // only a stop followed by a start tries again.
  if (server) (void)server->listenAndServe();
}

// A start in the background whose claim is made before the caller goes on,
// so a stop that follows always finds the server it has to stop.
void launchHTTPServer(HttpServerSlot& slot) {
  if (auto server = claimStart(slot)) slot.tasks->spawn([server](std::stop_token) { serve(server); });
}

}  // namespace

void startServer(HttpServerSlot& slot, std::shared_ptr<http::Handler> routes) {
  {
    std::lock_guard lock(slot.serverMux);
    slot.routes = std::move(routes);
  }
  launchHTTPServer(slot);
}

void startHTTPServer(HttpServerSlot& slot) { serve(claimStart(slot)); }

void stopHTTPServer(HttpServerSlot& slot) {
  std::lock_guard lock(slot.serverMux);
  if (!slot.serverRunning || !slot.httpServer) return;
  (void)slot.httpServer->shutdown(std::chrono::seconds(5));
  slot.serverRunning = false;
}

void ToggleServer(HttpServerSlot& slot, AppState& state) {
  const bool wasPaused = state.togglePaused();
  if (wasPaused) {
    launchHTTPServer(slot);
  } else {
    stopHTTPServer(slot);
  }
}

}  // namespace rh
