// The cloud and account routes against the real cloud executable: the whole
// round of a dashboard user, and the token the agent holds doing its work.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "codec/base64.hpp"
#include "endpoints/agent_routes.hpp"
#include "support/cloud_process.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace rh {
namespace {

using namespace std::chrono_literals;

// Decodes the first JSON value. Text that does not decode comes back as a map holding the raw text
// under "unparsed", so a failing assertion shows what arrived.
json::Map parse(const std::string& text) {
  auto v = json::decodeFirst(text);
  return v ? *v : json::Map{{"unparsed", text}};
}

TEST(CloudRoutesEndToEnd, SignUpSignInSyncRegisterJobsAndSignOut) {
  test::TempDir dir;
  // Starts the cloud executable on a database in the temporary folder. An empty base means there
  // is no cloud to talk to, and the test stops.
  rh::test::CloudProcess cloudProcess(RH_CLOUD_EXE, (dir / "cloud.db").string());
  const std::string base = cloudProcess.base();
  ASSERT_NE(base, "");

  AppState state;
  cloud::CloudConfigStore store(dir / "relayharbor.config.json");
  store.load();
  (void)store.update([&](cloud::CloudConfig& c) { c.CloudURL = base; });
  AgentContext ctx{state, "", &store};
  int pollStarts = 0;
  // Counts requests to start polling; a successful register is expected to ask exactly once.
  ctx.startPolling = [&] { ++pollStarts; };
  // Proxy restarts are not checked here, so the hook does nothing.
  ctx.restartProxy = [] {};
  test::ServerRunner run(makeAgentRoutes(ctx));
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return test::request(run.port(), method, target, body);
  };

  const auto up = call("POST", "/api/auth/signup",
                       R"({"full_name":"Ann Example","email":"ann@example.com","password":"correct horse"})");
  ASSERT_EQ(parse(up.body)["success"], true) << up.body;
  // JSON numbers decode as double, so the id is held as a double and cast to an integer when put
  // in the query.
  const double userId = parse(up.body)["user_id"];
  // Signed in by the sign-up already.
  ASSERT_EQ(parse(call("GET", "/api/auth/status").body)["logged_in"], true);
  const std::string token = store.snapshot().Session.SessionToken;
  ASSERT_FALSE(token.empty());

  const auto wrong = call("POST", "/api/auth/login", R"({"email":"ann@example.com","password":"wrong"})");
  EXPECT_EQ(wrong.body, R"({"error":"Invalid email or password","success":false})"
                        "\n");
  // Signing in again issues a new token that replaces the sign-up's token in the store.
  const auto in = call("POST", "/api/auth/login", R"({"email":"ann@example.com","password":"correct horse"})");
  ASSERT_EQ(parse(in.body)["user_email"], "ann@example.com") << in.body;
  const std::string firstToken = token;
  const std::string current = store.snapshot().Session.SessionToken;
  EXPECT_NE(current, firstToken);

  const auto reg = call("POST", "/api/cloud/register", R"({"printer_name":"Front Desk"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string code = parse(reg.body)["printer_code"];
  EXPECT_EQ(pollStarts, 1);

  // Sync takes the cloud's table over.
  (void)store.update([](cloud::CloudConfig& c) { c.RegisteredPrinters.clear(); });
  const std::string users = "/api/sync-printers?user_id=" + std::to_string(static_cast<std::int64_t>(userId));
  const auto synced = call("GET", users);
  EXPECT_EQ(synced.body, R"({"success":true,"printers":{"Front Desk":")" + code +
                             R"("},"count":1})"
                             "\n");
  EXPECT_EQ(store.snapshot().RegisteredPrinters.at("Front Desk"), code);

  // A job uploaded for the printer: listed, retried, deleted through the agent.
  auto client = cloud::makeHttpClient(10s);
  // The job goes straight to the cloud with base64 raw data, bypassing the agent, so only the
  // listing, retry and delete pass through the routes.
  const auto upload = client->post(base + "/print.php", "application/json",
                                   json::encode(json::Map{{"printer_code", code}, {"raw_data", base64::encode("hi")}}));
  ASSERT_TRUE(upload.ok());
  const double jobId = parse(upload->body)["job_id"];
  const auto pending = parse(call("GET", "/api/cloud/pending-jobs?printer_code=" + code).body);
  ASSERT_EQ(pending["count"], 1) << pending;
  EXPECT_EQ(pending["jobs"][0]["id"], jobId);
  // The job id is written back into the request body as a JSON number.
  const std::string jobBody = "{\"job_id\":" + json::formatDouble(jobId) + "}";
  EXPECT_EQ(call("POST", "/api/cloud/retry-job", jobBody).body, R"({"message":"Job queued again","success":true})"
                                                                "\n");

  // Without the owner's token the cloud refuses the same calls.
  auto bare = client->get(base + "/api/pending-jobs.php?printer_code=" + code);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->status, 401);
  bare = client->get(base + "/api/user-printers.php?user_id=" + std::to_string(static_cast<std::int64_t>(userId)));
  EXPECT_EQ(bare->status, 401);

  EXPECT_EQ(call("POST", "/api/cloud/delete-job", jobBody).body, R"({"message":"Job deleted","success":true})"
                                                                 "\n");
  EXPECT_EQ(parse(call("GET", "/api/cloud/pending-jobs?printer_code=" + code).body)["count"], 0);

  // Sign-out ends the token at the cloud as well.
  EXPECT_EQ(call("POST", "/api/auth/logout").body, R"({"message":"Logged out successfully","success":true})"
                                                   "\n");
  EXPECT_EQ(call("GET", "/api/auth/status").body, R"({"logged_in":false})"
                                                  "\n");
  // Reusing the last token directly shows the logout ended it at the cloud, not just in the local
  // store.
  cloud::HttpRequest replay{
      "GET", base + "/api/pending-jobs.php?printer_code=" + code, {{"Authorization", "Bearer " + current}}, ""};
  const auto afterLogout = client->send(replay);
  ASSERT_TRUE(afterLogout.ok());
  EXPECT_EQ(afterLogout->status, 401);
  // Signed out, the agent's relayed calls get the cloud's refusal.
  EXPECT_EQ(call("GET", users).body, R"({"success":false,"printers":null,"count":0})"
                                     "\n");
}

}  // namespace
}  // namespace rh
