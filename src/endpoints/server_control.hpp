#pragma once
// Start, stop and the tray's toggle of the local HTTP server. Every start
// makes a new server object serving the one route table.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "state/app_state.hpp"
#include "http/http_server.hpp"
#include "tasks/task_group.hpp"

namespace rh {

struct HttpServerSlot {
  HttpServerSlot();
  // Stops the server, and waits a bounded time for its task.
  ~HttpServerSlot();

  // Guards httpServer and serverRunning; held across a whole graceful stop.
  // Never held together with AppState::mu.
  std::mutex serverMux;
  std::condition_variable serverClaimed;         // a start has put its server in httpServer
  std::shared_ptr<http::HttpServer> httpServer;  // the server of the last start
  bool serverRunning = false;                    // started and not yet stopped (a failed listen stays "started")

  std::shared_ptr<http::Handler> routes;  // filled once by startServer
  http::ServerOptions options;            // port 8000 in the product

  // Owns the starts in the background.
  std::unique_ptr<tasks::TaskGroup> tasks;
};

// The process's local server.
extern HttpServerSlot localServer;

// Installs the route table, then runs startHTTPServer as a background task.
void startServer(HttpServerSlot& slot, std::shared_ptr<http::Handler> routes);
// Serves until the server is shut down, or returns at once when listening fails.
void startHTTPServer(HttpServerSlot& slot);
// Graceful stop; returns when the server has shut down, or after 5 seconds.
void stopHTTPServer(HttpServerSlot& slot);
// The tray's pause and resume: inverts the pause flag, then stops the server
// (pause) or starts it again in the background (resume).
void ToggleServer(HttpServerSlot& slot, AppState& state);

}  // namespace rh
