// The agent's cloud link against the real cloud executable, printing through
// the private cupsd to a capture sink.
#include <gtest/gtest.h>

#include "cloud/cloud_account.hpp"
#include "cloud/cloud_polling.hpp"
#include "cloud_test_platform.hpp"
#include "codec/base64.hpp"
#include "support/cloud_process.hpp"

namespace rh::cloud {
namespace {

using namespace std::chrono_literals;

json::Map parse(const std::string& text) {
  auto v = json::decodeFirst(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : json::Map{};
}

// A print target behind the private cupsd, the cloud executable on a fresh
// database, and the agent's configuration pointing at it.
class CloudLinkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    target = test::printTarget();
    ASSERT_TRUE(target);
    cloud.emplace(RH_CLOUD_EXE, (dir / "cloud.db").string());
    base = cloud->base();
    ASSERT_NE(base, "");
    store.load();
    (void)store.update([&](CloudConfig& c) { c.CloudURL = base; });
  }

  decltype(test::printTarget()) target;
  test::TempDir dir;
  std::optional<rh::test::CloudProcess> cloud;
  std::string base;
  CloudConfigStore store{dir / "relayharbor.config.json"};
  AppState state;
};

TEST_F(CloudLinkEndToEnd, SignedInRegisteredQueuePrintsAnUploadedJob) {
  CloudPoller poller(store, cloudClient(), state);

  const auto up = performSignup(store, cloudClient(), "Ann Example", "ann@example.com", "correct horse battery");
  ASSERT_TRUE(up.ok()) << up.error();
  const auto wrong = performLogin(store, cloudClient(), "ann@example.com", "wrong password");
  ASSERT_FALSE(wrong.ok());
  const auto in = performLogin(store, cloudClient(), "ann@example.com", "correct horse battery");
  ASSERT_TRUE(in.ok()) << in.error();
  ASSERT_EQ(saveUserSession(store, *in), std::nullopt);
  ASSERT_TRUE(isUserLoggedIn(store));
  const std::int64_t userId = store.snapshot().Session.UserID;
  EXPECT_GT(userId, 0);
  EXPECT_EQ(store.snapshot().Session.UserEmail, "ann@example.com");

  bool loopWanted = false;
  const auto code = registerPrinterToCloud(store, cloudClient(), target->queue, [&] { loopWanted = true; });
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_TRUE(loopWanted);
  // The account holder's calls carry the session token.
  auto asUser = [&](const std::string& method, const std::string& url, const std::string& body = "") {
    HttpRequest r{method, url, {{"Authorization", "Bearer " + store.snapshot().Session.SessionToken}}, body};
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return cloudClient().send(r);
  };
  auto res = asUser("GET", base + "/api/user-printers.php?user_id=" + std::to_string(userId));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(parse(res->body)["printers"][target->queue], *code);

  // A client of the cloud uploads a job with every byte value.
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
  const json::Map upload{
      {"printer_code", *code}, {"priority", 5}, {"raw_data", base64::encode(bytes)}, {"source_app", "test"}};
  res = cloudClient().post(base + "/print.php", "application/json", json::encode(upload));
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_EQ(res->status, 200) << res->body;
  const auto jobId = parse(res->body)["job_id"];
  res = asUser("GET", base + "/api/pending-jobs.php?printer_code=" + *code);
  ASSERT_TRUE(res.ok()) << res.error();
  ASSERT_EQ(parse(res->body)["jobs"][0]["id"], jobId);
  ASSERT_EQ(parse(res->body)["jobs"][0]["status"], "waiting");

  // Started once the job waits, so its first poll finds it.
  ASSERT_TRUE(poller.start());
  ASSERT_TRUE(target->sink->waitFinished(1, 30s));
  EXPECT_TRUE(target->sink->finished()[0].bytes == bytes);
  // The cloud lists every job that is not completed; a completed one it
  // also refuses to print again.
  EXPECT_TRUE(test::waitFor(
      [&] {
        auto r = asUser("GET", base + "/api/pending-jobs.php?printer_code=" + *code);
        return r.ok() && parse(r->body)["count"] == 0;
      },
      10s));
  res = asUser("POST", base + "/api/retry-job.php", json::encode(json::Map{{"job_id", jobId}}));
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 409) << res->body;
  EXPECT_EQ(parse(res->body)["success"], false) << res->body;
  EXPECT_FALSE(state.LastPrint.isZero());
}

TEST_F(CloudLinkEndToEnd, AnIdleLoopPrintsAJobWithinMomentsOfItsUpload) {
  const auto code = registerPrinterToCloud(store, cloudClient(), target->queue, [] {});
  ASSERT_TRUE(code.ok()) << code.error();
  CloudPoller poller(store, cloudClient(), state);
  ASSERT_TRUE(poller.start());

  // Each job is uploaded while the loop waits in a held poll (a loop that
  // found nothing would otherwise sleep 15 s).
  for (int i = 1; i <= 2; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const json::Map upload{{"printer_code", *code},
                           {"priority", 5},
                           {"raw_data", base64::encode("ticket " + std::to_string(i))},
                           {"source_app", "test"}};
    auto res = cloudClient().post(base + "/print.php", "application/json", json::encode(upload));
    ASSERT_TRUE(res.ok()) << res.error();
    ASSERT_EQ(res->status, 200) << res->body;
    ASSERT_TRUE(target->sink->waitFinished(i, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(target->sink->finished()[i - 1].bytes, "ticket " + std::to_string(i));
  }
  EXPECT_TRUE(poller.stop(15s));
}

}  // namespace
}  // namespace rh::cloud
