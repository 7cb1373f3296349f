#pragma once
// Running as a system service: the handler that serves the local HTTP API
// until the service manager asks it to stop, and the platform's service
// support around it (the service control manager on Windows, systemd on
// Linux).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codec/error.hpp"
#include "endpoints/server_control.hpp"

namespace rh::app {

// Values of the service control manager's own records.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

struct ServiceStatus {
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
};
using StatusOutlet = std::function<void(const ServiceStatus&)>;

// The control requests of the service manager, handed over in the order
// they arrived. The service support pushes; the handler takes.
class ControlRequests {
 public:
  void push(std::uint32_t code);
  std::uint32_t next();  // waits for the next request

 private:
  std::mutex mu_;  // guards codes_; cv_ signals a push
  std::condition_variable cv_;
  std::deque<std::uint32_t> codes_;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service; returns (exit code is service-specific, exit code).
  virtual std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, ControlRequests& requests,
                                                 const StatusOutlet& status) = 0;
};

// The agent as a service: reports itself running, starts the local server,
// and stops it (within 5 s) on a stop or shutdown request.
class bridgeService : public ServiceHandler {
 public:
  bridgeService(HttpServerSlot& server, std::shared_ptr<http::Handler> routes)
      : server_(server), routes_(std::move(routes)) {}
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, ControlRequests& requests,
                                         const StatusOutlet& status) override;

 private:
  HttpServerSlot& server_;
  std::shared_ptr<http::Handler> routes_;
};

// True when the service manager started this process. A failure is an
// answer too; the caller takes it as "no".
Result<bool> runsAsService();

// Connects to the service manager, runs `handler` on a task of its own,
// hands it every control request in order, passes on the status it reports,
// and reports the service stopped once it has returned. Returns then, or at
// once with an error when the service manager cannot be reached.
// `waitServing` blocks until the service answers its clients (false: never
// will); where the manager wants to hear of readiness, it hears after it.
Error runAsService(const std::string& name, ServiceHandler& handler, const std::function<bool()>& waitServing);

// Waits until the server of `slot` listens, or its listen failed, at most
// `timeout`, waiting for a start that has not yet made its server; true when
// it listens.
bool waitServing(HttpServerSlot& slot, std::chrono::milliseconds timeout);

}  // namespace rh::app
