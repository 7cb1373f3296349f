// "/api/printers" against a private cupsd of its own: one test per process,
// as it stops the scheduler.
#include <gtest/gtest.h>

#include "endpoints/agent_routes.hpp"
#include "support/cups_rig.hpp"
#include "support/test_support.hpp"

namespace rh {
namespace {

TEST(PrinterListingTest, ListsTheSchedulersQueuesNoneOrTheErrorForm) {
  auto& rig = test::CupsRig::shared();
  AppState state;
  AgentContext ctx{state, ""};
  test::ServerRunner run{makeAgentRoutes(ctx)};
  const auto expectList = [&](const std::string& body) {
    const auto r = test::request(run.port(), "GET", "/api/printers");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, OPTIONS");
  };
  // A scheduler just started can drop its first connections.
  test::waitFor([&] { return test::request(run.port(), "GET", "/api/printers").body == "[]\n"; });
  expectList("[]\n");

  for (const char* name : {"zeta", "Alpha", "mid_1", "Beta-2"}) rig.addQueue(name, 9);
  expectList("[\"Alpha\",\"Beta-2\",\"mid_1\",\"zeta\"]\n");

  rig.stopScheduler();
  expectList("[\"Error fetching printers\"]\n");
  rig.startScheduler();
  test::waitFor(
      [&] { return test::request(run.port(), "GET", "/api/printers").body != "[\"Error fetching printers\"]\n"; });
  expectList("[\"Alpha\",\"Beta-2\",\"mid_1\",\"zeta\"]\n");
}

}  // namespace
}  // namespace rh
