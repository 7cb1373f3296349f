// Polls that wait for a job: woken by an upload or a retry, answered empty
// when their time is up, and answered at once when there is nothing to wait for.
#include <future>

#include "cloud_fixture.hpp"

namespace rh::cloudsvc::test {
namespace {

using namespace std::chrono_literals;

// The service gets a JobBell shared with the test, so the test can read how many polls are being
// held through listeners() instead of sleeping.
class LongPollTest : public CloudTest {
 protected:
  // Passing false turns long polling off, so the service ignores the wait parameter (see the last
  // test but one).
  void startWithBell(bool longPoll = true) {
    ServiceOptions options;
    options.jobBell = bell;
    options.longPoll = longPoll;
    start({}, options);
  }
  // port and query are captured by value because the async task outlives this call.
  std::future<HttpReply> pollAsync(const std::string& query) {
    const auto port = run->port();
    return std::async(std::launch::async,
                      [port, query] { return rh::test::request(port, "GET", kBase + "/poll.php?" + query); });
  }
  // Waiting until exactly n polls are held on the bell makes sure an upload comes after the poll
  // has started waiting, not before it.
  bool heldFor(std::size_t n) {
    return rh::test::waitFor([&] { return bell->listeners() == n; });
  }

  std::shared_ptr<JobBell> bell = std::make_shared<JobBell>();
};

// An empty answer to a held poll carries long_poll: true, unlike the plain empty answer to a poll
// that was not held.
const std::string kEmptyHeld = "{\"count\":0,\"jobs\":[],\"long_poll\":true,\"success\":true}\n";

TEST_F(LongPollTest, AHeldPollIsAnsweredByTheUploadOfAJobForItsPrinter) {
  startWithBell();
  const std::string code = registerPrinter("client-1", "Kitchen");
  const std::string other = registerPrinter("client-1", "Bar");
  auto held = pollAsync("printer_code=" + code + "&wait=8");
  ASSERT_TRUE(heldFor(1));
  // A job for another printer does not answer it.
  ASSERT_NE(upload(other, "not yours"), 0);
  // A job for another printer leaves the poll held on the bell, and the future is still not ready
  // 200 ms later.
  ASSERT_TRUE(heldFor(1));
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);

  const auto id = upload(code, "ticket 1");
  ASSERT_NE(id, 0);
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  const auto reply = held.get();
  EXPECT_EQ(reply.status, 200);
  const auto body = parse(reply.body);
  EXPECT_EQ(body["count"], 1);
  EXPECT_EQ(body["long_poll"], true);
  EXPECT_EQ(body["jobs"][0]["job_id"], std::to_string(id));
  EXPECT_EQ(body["jobs"][0]["raw_data"], base64::encode("ticket 1"));
  // The answered poll has taken itself off the bell.
  EXPECT_EQ(bell->listeners(), 0u);

  // Jobs already waiting are handed out at once; the job was handed out once.
  ASSERT_NE(upload(code, "ticket 2"), 0);
  // With a job already waiting, wait=8 is answered at once rather than held.
  const auto atOnce = parse(get("/poll.php?printer_code=" + code + "&wait=8").body);
  EXPECT_EQ(atOnce["count"], 1);
  EXPECT_EQ(atOnce["jobs"][0]["raw_data"], base64::encode("ticket 2"));
}

TEST_F(LongPollTest, ARetryWakesAHeldPoll) {
  startWithBell();
  const std::string code = registerPrinter("client-1", "Kitchen");
  const auto id = upload(code, "ticket");
  ASSERT_EQ(poll(code)["count"], 1);
  // The job is now failed, so the retry below can re-queue it; this shows a retry rings the bell
  // just as an upload does.
  ASSERT_EQ(post("/status.php", "{\"job_id\":\"" + std::to_string(id) + "\",\"status\":\"failed\"}").status, 200);
  auto held = pollAsync("printer_code=" + code + "&wait=8");
  ASSERT_TRUE(heldFor(1));
  ASSERT_EQ(post("/api/retry-job.php", "{\"job_id\":" + std::to_string(id) + "}").status, 200);
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(parse(held.get().body)["jobs"][0]["job_id"], std::to_string(id));
}

TEST_F(LongPollTest, AHeldPollWithoutJobsIsAnsweredEmptyBeforeTheAgentsLimit) {
  startWithBell();
  const std::string code = registerPrinter("client-1", "Kitchen");
  const auto start = std::chrono::steady_clock::now();
  const auto reply = get("/poll.php?printer_code=" + code + "&wait=8");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.body, kEmptyHeld);
  // The empty answer comes after the full 8 seconds but within 9.5 s.
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 9500ms);  // the agent gives up after 10 s
  EXPECT_EQ(bell->listeners(), 0u);
}

TEST_F(LongPollTest, WaitValuesAndPollsThatAreNotHeld) {
  startWithBell();
  const std::string code = registerPrinter("client-1", "Kitchen");
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::string empty = "{\"count\":0,\"jobs\":[],\"success\":true}\n";
  const std::string invalid = "{\"error\":\"Invalid wait\",\"success\":false}\n";
  // wait=0 and an empty wait are not held and get the plain empty body. Text, negative and decimal
  // values get 400. wait=1 is held for one second and answered with kEmptyHeld.
  const Case cases[] = {
      {"&wait=0", 200, empty},    {"&wait=", 200, empty},      {"&wait=abc", 400, invalid},
      {"&wait=-1", 400, invalid}, {"&wait=1.5", 400, invalid}, {"&wait=1", 200, kEmptyHeld},
  };
  for (const auto& c : cases) {
    const auto reply = get("/poll.php?printer_code=" + code + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
  // An unknown printer is refused at once, not held.
  const auto unknown = get("/poll.php?printer_code=NOPE&wait=8");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"Unknown printer code\",\"success\":false}\n");

  // A wait beyond 30 s is held (for at most 30 s) like any other.
  auto held = pollAsync("printer_code=" + code + "&wait=99999999999999999999999");
  ASSERT_TRUE(heldFor(1));
  ASSERT_NE(upload(code, "x"), 0);
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(parse(held.get().body)["count"], 1);
}

TEST_F(LongPollTest, WithLongPollOffTheWaitIsIgnored) {
  startWithBell(false);
  const std::string code = registerPrinter("client-1", "Kitchen");
  // With long polling off, even an invalid wait gets the plain empty answer instead of 400.
  for (const std::string wait : {"8", "abc"}) {
    const auto reply = get("/poll.php?printer_code=" + code + "&wait=" + wait);
    EXPECT_EQ(reply.body, "{\"count\":0,\"jobs\":[],\"success\":true}\n") << wait;
  }
}

TEST_F(LongPollTest, AStoppingServiceAnswersItsHeldPolls) {
  startWithBell();
  const std::string code = registerPrinter("client-1", "Kitchen");
  auto held = pollAsync("printer_code=" + code + "&wait=30");
  ASSERT_TRUE(heldFor(1));
  const auto start = std::chrono::steady_clock::now();
  // Stopping the server while a poll is held for 30 s must take under 5 s. So shutdown answers
  // held polls at once with the empty held body and Connection: close, instead of waiting out
  // their time.
  run.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(held.wait_for(1s), std::future_status::ready);
  const auto reply = held.get();
  EXPECT_EQ(reply.body, kEmptyHeld);
  EXPECT_EQ(reply.header("connection"), "close");
}

}  // namespace
}  // namespace rh::cloudsvc::test
