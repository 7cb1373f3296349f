// Several service instances over one PostgreSQL database: jobs handed out
// once, none lost; sessions and sign-in throttle counts shared; an instance
// killed mid-poll leaves its hand-outs to the time-out rule.
#include <signal.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cloud_fixture.hpp"
#include "support/cloud_process.hpp"

namespace rh::cloudsvc::test {
namespace {

using namespace std::chrono_literals;

class CloudOnPostgres : public CloudTest {
 protected:
  void SetUp() override {
    backend = Backend::postgres;
    CloudTest::SetUp();
  }

  // Two relayharbor-cloud processes over the fixture's database.
  void startTwo(const std::vector<std::string>& extra = {}) {
    for (auto& p : procs) {
      p = std::make_unique<rh::test::CloudProcess>(RH_CLOUD_EXE, dbArg, extra);
      ASSERT_NE(p->port(), 0);
    }
  }
  std::uint16_t port(int i) { return procs[static_cast<std::size_t>(i) % 2]->port(); }

  HttpReply call(int i, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::map<std::string, std::string>& headers = {}) {
    auto h = headers;
    if (method == "POST") h.emplace("Content-Type", "application/json");
    return rh::test::request(port(i), method, kBase + path, body, h);
  }

  std::unique_ptr<rh::test::CloudProcess> procs[2];
};

TEST_F(CloudOnPostgres, AnUploadOrRetryOnOneInstanceReachesAnotherStoresWatcher) {
  start();
  auto other = CloudStore::open(dbArg, {});
  ASSERT_TRUE(other) << other.error();
  std::mutex mu;
  std::vector<std::string> heard;
  (*other)->watchJobs([&](const std::string& code) {
    std::lock_guard lock(mu);
    heard.push_back(code);
  });
  const auto count = [&] {
    std::lock_guard lock(mu);
    return heard.size();
  };
  const std::string code = registerPrinter("c1", "Front Desk");
  // The listener may still be connecting: upload until one is heard.
  ASSERT_TRUE(rh::test::waitFor([&] { return upload(code, "job") != 0 && count() > 0; }, 10s));
  EXPECT_EQ(heard.front(), code);

  ASSERT_GE(poll(code)["count"], 1);  // clears the queue
  const auto id = upload(code, "to retry");
  ASSERT_TRUE(rh::test::waitFor([&] { return count() >= 2; }));
  ASSERT_EQ(poll(code)["count"], 1);
  ASSERT_EQ(post("/status.php", json::encode(json::Map{{"job_id", id}, {"status", "failed"}, {"error_message", "jam"}}))
                .status,
            200);
  const auto before = count();
  ASSERT_EQ(post("/api/retry-job.php", json::encode(json::Map{{"job_id", id}})).status, 200);
  ASSERT_TRUE(rh::test::waitFor([&] { return count() > before; }));
  EXPECT_EQ(heard.back(), code);
  // A refused retry (the job is handed out) tells nobody.
  ASSERT_EQ(poll(code)["count"], 1);
  const auto settled = count();
  EXPECT_EQ(post("/api/retry-job.php", json::encode(json::Map{{"job_id", id}})).status, 409);
  upload(code, "marker");
  ASSERT_TRUE(rh::test::waitFor([&] { return count() > settled; }));
  EXPECT_EQ(count(), settled + 1);
}

// Uploaders and pollers spread over two processes: every job is handed out
// exactly once, and once reported nothing stays pending.
TEST_F(CloudOnPostgres, TwoInstancesHandEveryJobOutOnceAndLoseNone) {
  startTwo();
  const auto reg = call(0, "POST", "/smart-register.php", R"({"client_id":"c1","printer_name":"Front Desk"})");
  const std::string code = parse(reg.body).value("printer_code", "");
  ASSERT_FALSE(code.empty()) << reg.body;

  constexpr int kUploaders = 3, kJobsEach = 60, kPollers = 4;
  std::mutex mu;  // guards the sets
  std::set<std::string> uploaded;
  std::multiset<std::string> seen;
  std::atomic<int> uploadersDone{0};
  std::vector<std::thread> threads;
  for (int u = 0; u < kUploaders; ++u) {
    threads.emplace_back([&, u] {
      for (int i = 0; i < kJobsEach; ++i) {
        const auto r = call(u + i, "POST", "/print.php",
                            R"({"printer_code":")" + code + R"(","raw_data":"aGk=","source_app":"t"})");
        ASSERT_EQ(r.status, 200) << r.body;
        std::lock_guard lock(mu);
        uploaded.insert(std::to_string(parse(r.body)["job_id"].get<std::int64_t>()));
      }
      ++uploadersDone;
    });
  }
  for (int p = 0; p < kPollers; ++p) {
    threads.emplace_back([&, p] {
      for (;;) {
        const bool last = uploadersDone == kUploaders;
        const auto r = call(p, "GET", "/poll.php?printer_code=" + code);
        ASSERT_EQ(r.status, 200) << r.body;
        const auto v = parse(r.body);
        for (const auto& j : v["jobs"]) {
          const auto id = j["job_id"].get<std::string>();
          {
            std::lock_guard lock(mu);
            seen.insert(id);
          }
          ASSERT_EQ(call(p + 1, "POST", "/status.php", R"({"job_id":")" + id + R"(","status":"completed"})").status,
                    200);
        }
        if (last && v["count"] == 0) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(uploaded.size(), static_cast<std::size_t>(kUploaders * kJobsEach));
  EXPECT_EQ(seen.size(), uploaded.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), uploaded);
  EXPECT_EQ(parse(call(1, "GET", "/api/pending-jobs.php?printer_code=" + code).body)["count"], 0);
}

// A poll held by one instance is answered by an upload through the other.
TEST_F(CloudOnPostgres, AnUploadOnOneInstanceWakesAPollHeldByTheOther) {
  startTwo();
  const auto reg = call(0, "POST", "/smart-register.php", R"({"client_id":"c1","printer_name":"Front Desk"})");
  const std::string code = parse(reg.body).value("printer_code", "");
  ASSERT_FALSE(code.empty()) << reg.body;
  // The instances' listeners may still be connecting: a poll answered by its
  // time-out (empty) is tried again.
  std::string job;
  const auto began = std::chrono::steady_clock::now();
  auto held = std::async(std::launch::async, [&] {
    for (;;) {
      const auto v = parse(call(0, "GET", "/poll.php?printer_code=" + code + "&wait=8").body);
      if (v["count"] == 1) return v["jobs"][0]["raw_data"].get<std::string>();
      if (std::chrono::steady_clock::now() - began > 30s) return std::string();
    }
  });
  std::this_thread::sleep_for(500ms);  // let the poll be held first
  ASSERT_EQ(
      call(1, "POST", "/print.php", R"({"printer_code":")" + code + R"(","raw_data":"aGk=","source_app":"t"})").status,
      200);
  const auto uploaded = std::chrono::steady_clock::now();
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(held.get(), "aGk=");
  // Woken, not found by the next round after an 8-second time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - uploaded, 7s);
}

TEST_F(CloudOnPostgres, SessionsAndSignInFailuresAreSharedBetweenInstances) {
  startTwo();
  ASSERT_EQ(
      call(0, "POST", "/api/signup.php", R"({"email":"ann@example.com","full_name":"Ann","password":"correct horse"})")
          .status,
      200);
  const auto in =
      parse(call(0, "POST", "/api/login.php", R"({"email":"ann@example.com","password":"correct horse"})").body);
  const auto userId = std::to_string(in["user_id"].get<std::int64_t>());
  const std::map<std::string, std::string> asAnn{{"Authorization", "Bearer " + in.value("session_token", "")}};
  EXPECT_EQ(call(1, "GET", "/api/user-printers.php?user_id=" + userId, "", asAnn).status, 200);
  ASSERT_EQ(call(1, "POST", "/api/logout.php", "", asAnn).status, 200);
  EXPECT_EQ(call(0, "GET", "/api/user-printers.php?user_id=" + userId, "", asAnn).status, 401);

  // Five failures, alternating, reach the limit of one e-mail together.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call(i, "POST", "/api/login.php", R"({"email":"ann@example.com","password":"wrong"})").status, 401);
  EXPECT_EQ(call(0, "POST", "/api/login.php", R"({"email":"ann@example.com","password":"correct horse"})").status, 429);
  EXPECT_EQ(call(1, "POST", "/api/login.php", R"({"email":"ann@example.com","password":"correct horse"})").status, 429);
}

// One instance dies while pollers hand jobs out through it: what it handed
// out fails after the time-out, the rest goes out through the other; every
// job ends up in exactly one of the two.
TEST_F(CloudOnPostgres, AnInstanceKilledMidPollLeavesItsHandOutsToTheTimeOut) {
  startTwo({"--hand-out-timeout-ms", "1500"});
  const auto reg = call(0, "POST", "/smart-register.php", R"({"client_id":"c1","printer_name":"Front Desk"})");
  const std::string code = parse(reg.body).value("printer_code", "");
  ASSERT_FALSE(code.empty()) << reg.body;
  std::set<std::string> uploaded;
  for (int i = 0; i < 200; ++i) {
    const auto r =
        call(i, "POST", "/print.php", R"({"printer_code":")" + code + R"(","raw_data":"aGk=","source_app":"t"})");
    ASSERT_EQ(r.status, 200);
    uploaded.insert(std::to_string(parse(r.body)["job_id"].get<std::int64_t>()));
  }
  // Small polls through the first instance until it is killed.
  std::atomic<int> polls{0};
  std::vector<std::thread> pollers;
  for (int p = 0; p < 4; ++p)
    pollers.emplace_back([&] {
      try {
        while (call(0, "GET", "/poll.php?printer_code=" + code).status == 200) ++polls;
      } catch (const std::runtime_error&) {
        // the connection died with the instance
      }
    });
  ASSERT_TRUE(rh::test::waitFor([&] { return polls >= 3; }));
  procs[0]->stop(SIGKILL);
  for (auto& t : pollers) t.join();

  std::set<std::string> printed;
  for (;;) {
    const auto v = parse(call(1, "GET", "/poll.php?printer_code=" + code).body);
    if (v["count"] == 0) break;
    for (const auto& j : v["jobs"]) {
      printed.insert(j["job_id"].get<std::string>());
      call(1, "POST", "/status.php", R"({"job_id":")" + j["job_id"].get<std::string>() + R"(","status":"completed"})");
    }
  }
  std::set<std::string> failed;
  ASSERT_TRUE(rh::test::waitFor(
      [&] {
        failed.clear();
        const auto v = parse(call(1, "GET", "/api/pending-jobs.php?printer_code=" + code).body);
        for (const auto& j : v["jobs"]) {
          if (j["status"] != "failed") return false;
          EXPECT_NE(j["error_message"].get<std::string>().find("No status came back"), std::string::npos);
          failed.insert(std::to_string(j["id"].get<std::int64_t>()));
        }
        return true;
      },
      10s));
  EXPECT_FALSE(failed.empty());
  EXPECT_EQ(parse(call(1, "GET", "/poll.php?printer_code=" + code).body)["count"], 0);  // not handed out again
  std::set<std::string> all = printed;
  all.insert(failed.begin(), failed.end());
  EXPECT_EQ(all.size(), printed.size() + failed.size());
  EXPECT_EQ(all, uploaded);
}

}  // namespace
}  // namespace rh::cloudsvc::test
