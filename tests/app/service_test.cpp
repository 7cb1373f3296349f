/*
 * Runs the bridge service in-process against the real agent route table and checks how it answers
 * control requests. Each test starts Execute on its own thread through ServiceRun, pushes numeric
 * control codes into the shared ControlRequests queue, and watches both the HTTP port and the
 * statuses the service reports. waitServing joins the two threads: it blocks until the slot's
 * server is listening. The tests expect a single Running report, expect codes other than stop and
 * shutdown to leave the server answering, and expect a stop to end Execute with {false, 0} and
 * close the port.
 */
#include "app/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "endpoints/agent_routes.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using rh::app::ServiceStatus;

// A service run against the real route table on an ephemeral port, with the
// statuses it reports collected.
struct ServiceRun {
  rh::AppState state;
  // Declared after state because members are built in declaration order, so state exists before
  // the context is built from it.
  rh::AgentContext context{state, {}};
  rh::HttpServerSlot slot;
  rh::app::ControlRequests requests;
  std::mutex mu;  // guards statuses
  std::vector<ServiceStatus> statuses;

  ServiceRun() {
    slot.options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; the tests read the real one back from
    // waitListening.
    slot.options.port = 0;
  }
  std::future<std::pair<bool, std::uint32_t>> start() {
    return std::async(std::launch::async, [this] {
      // The service is built on the async thread and ends with Execute there; the future carries
      // Execute's result back.
      rh::app::bridgeService service(slot, rh::makeAgentRoutes(context));
      return service.Execute({}, requests, [this](const ServiceStatus& s) {
        std::lock_guard lock(mu);
        statuses.push_back(s);
      });
    });
  }
  std::size_t statusCount() {
    std::lock_guard lock(mu);
    return statuses.size();
  }
};

// Only a refused connection counts, so a timeout or any other error gives false rather than
// passing the check.
bool refuses(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return ec == boost::asio::error::connection_refused;
}

void expectOnlyRunningReported(ServiceRun& run) {
  std::lock_guard lock(run.mu);
  ASSERT_EQ(run.statuses.size(), 1u);
  const ServiceStatus& s = run.statuses[0];
  // Under the Windows service constants, 4 is the running state and 5 accepts stop (1) plus
  // shutdown (4).
  EXPECT_EQ(s.currentState, 4u);
  EXPECT_EQ(s.controlsAccepted, 5u);
  EXPECT_EQ(s.checkPoint, 0u);
  EXPECT_EQ(s.waitHint, 0u);
  EXPECT_EQ(s.win32ExitCode, 0u);
  EXPECT_EQ(s.serviceSpecificExitCode, 0u);
}

TEST(BridgeService, ServesUntilStoppedIgnoringInterrogateAndOtherControls) {
  // The Windows control codes for stop and shutdown; each of them has to end the service.
  for (std::uint32_t stopCode : {1u, 5u}) {  // stop, shutdown
    ServiceRun run;
    auto done = run.start();
    ASSERT_TRUE(rh::app::waitServing(run.slot, 5s));
    // waitServing has already returned true, so no wait is needed to read the port.
    const std::uint16_t port = *run.slot.httpServer->waitListening(0ms);

    for (std::uint32_t code : {4u, 2u, 128u}) run.requests.push(code);  // interrogate, pause, a custom one
    // After 300 ms the future is still not ready, so interrogate, pause and code 128 did not end
    // Execute.
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    const auto reply = rh::test::request(port, "GET", "/api/status");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"last_print\":\"0001-01-01T00:00:00Z\",\"paused\":false}\n");
    expectOnlyRunningReported(run);

    const auto stopAt = std::chrono::steady_clock::now();
    run.requests.push(stopCode);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
    EXPECT_EQ(done.get(), (std::pair<bool, std::uint32_t>{false, 0}));
    EXPECT_FALSE(run.slot.serverRunning);
    EXPECT_TRUE(refuses(port));
    expectOnlyRunningReported(run);
  }
}

// The readiness wait starts from the Running report, which comes before the
// server exists; it waits for the server instead of reading its absence as
// a failed start. Never started, it gives up at its time limit.
TEST(BridgeService, ReadinessAskedBeforeTheServerExistsWaitsForIt) {
  ServiceRun run;
  auto ready = std::async(std::launch::async, [&] { return rh::app::waitServing(run.slot, 10s); });
  // Not ready after 200 ms: the missing server is waited for, not taken as a failed start.
  EXPECT_EQ(ready.wait_for(200ms), std::future_status::timeout);
  auto done = run.start();
  EXPECT_TRUE(ready.get());
  run.requests.push(1);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);

  rh::HttpServerSlot never;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(rh::app::waitServing(never, 300ms));
  // The lower bound shows the full 300 ms limit was used, not an immediate false.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(BridgeService, StopBeforeTheServerStartedEndsNormally) {
  ServiceRun run;
  // The stop is queued before Execute starts, so it is read before or during the server's start.
  run.requests.push(1);
  auto done = run.start();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::pair<bool, std::uint32_t>{false, 0}));
  expectOnlyRunningReported(run);
  EXPECT_FALSE(run.slot.serverRunning);
  // Whatever point the start had reached, nothing is left listening.
  std::shared_ptr<rh::http::HttpServer> server = run.slot.httpServer;
  ASSERT_TRUE(server);
  // A server that never got as far as listening gives an empty result after 5 s, and there is no
  // port to check.
  if (auto port = server->waitListening(5s)) {
    EXPECT_TRUE(refuses(*port));
  }
}

}  // namespace
