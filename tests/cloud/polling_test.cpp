// The job polling loop against a scripted cloud on 127.0.0.1, printing
// through the spooler to a capture sink, on a clock the test steps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cloud/cloud_account.hpp"
#include "cloud/cloud_polling.hpp"
#include "cloud_test_platform.hpp"
#include "codec/base64.hpp"
#include "log/log.hpp"
#include "scripted_cloud.hpp"

namespace rh::cloud {
namespace {

using namespace std::chrono_literals;
using test::CloudAnswer;
using ms = std::chrono::milliseconds;

// Time moves only when the loop sleeps; each sleep is recorded and returns
// once the test allows it.
class StepClock final : public PollClock {
 public:
  // Time moves only inside sleep, so now() returns the total of all recorded sleeps.
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The sleep is recorded and the clock advanced before blocking, so a test sees the sleep the
  // loop is waiting in. It returns true once a permit from allow() is taken, or false if the stop
  // token is requested first; in that case no permit is used. For example, allow(61) lets 61
  // sleeps return, and the 62nd is recorded, then blocks.
  bool sleep(std::stop_token token, ms d) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
    changed_.notify_all();
    // This stop_token overload of condition_variable_any::wait also wakes on a stop request and
    // returns the predicate, so false means stopped without a permit.
    if (!changed_.wait(lock, token, [&] { return allowed_ > 0; })) return false;
    --allowed_;
    return true;
  }
  // Permits add up, so permits granted before the loop sleeps are kept.
  void allow(std::size_t n) {
    std::lock_guard lock(mu_);
    allowed_ += n;
    changed_.notify_all();
  }
  std::vector<ms> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits up to 20 s of real time for at least n sleeps, counting the one now blocked.
  bool waitSleeps(std::size_t n) {
    return test::waitFor([&] { return sleeps().size() >= n; }, 20s);
  }
  // Time since the clock's epoch, equal to the sum of every recorded sleep.
  ms elapsed() {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<ms>(now_ - TimePoint{});
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable_any changed_;
  TimePoint now_{};
  std::vector<ms> sleeps_;
  std::size_t allowed_ = 0;
};

std::string allBytes() {
  std::string s(256, '\0');
  for (int i = 0; i < 256; ++i) s[i] = static_cast<char>(i);
  return s;
}

// rawData is pasted in unescaped, so callers pass only text with no quotes or backslashes.
std::string job(const std::string& id, const std::string& rawData) {
  return R"({"job_id":")" + id + R"(","raw_data":")" + rawData +
         R"(","priority":1,"created_at":"2026-12-16 10:00:00"})";
}

// success is pasted in raw, which lets a case send false or the quoted string "true". count is
// written independently of the list, e.g. pollReply(2) gives {"success":true,"jobs":[],"count":2}.
std::string pollReply(std::int64_t count, const std::vector<std::string>& jobs = {}, const char* success = "true") {
  std::string list;
  for (const auto& j : jobs) list += (list.empty() ? "" : ",") + j;
  return std::string(R"({"success":)") + success + R"(,"jobs":[)" + list + R"(],"count":)" + std::to_string(count) +
         "}";
}

// Keys follow the order and spelling of the status report body the poller must send, since the
// reports are compared as whole strings.
std::string statusBody(const std::string& id, const std::string& status, const std::string& error) {
  return R"({"error_message":")" + error + R"(","job_id":")" + id + R"(","status":")" + status + R"("})";
}

class PollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Per the header, printing must be prepared before anything prints; CloudURL is then pointed
    // at the scripted cloud.
    test::preparePrinting();
    store.load();
    (void)store.update([&](CloudConfig& c) { c.CloudURL = cloud.base(); });
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::size_t count(const std::string& line) {
    const auto l = logged();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }

  test::TempDir dir;
  test::ScriptedCloud cloud;
  CloudConfigStore store{dir / "relayharbor.config.json"};
  AppState state;
  StepClock clock;
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  // Log lines come from the poll loop's thread as well as the test's, hence the mutex.
  log::Capture capture{[this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }};
  CloudPoller poller{store, cloudClient(), state, clock};  // last: its loop ends first
};

// Each case queues one poll answer and calls pollAndProcessJobs directly, with no loop and no
// clock. A poll counts only with status 200, a boolean true success and JSON; then its count is
// returned. A count of 0 skips the listed jobs. "cmVjZWlwdA" has 10 characters, not a multiple of
// 4. In "unknown printer", j2's failure to print does not stop j3 from being checked and reported.
TEST_F(PollingTest, OnePollTable) {
  const std::string valid = base64::encode("receipt");
  const struct {
    const char* what;
    std::string printer, code;
    CloudAnswer answer;
    std::int64_t returns;
    std::string target;
    std::vector<std::string> reports;
  } cases[] = {
      {"500", "P", "PC1", {500, pollReply(1, {job("j1", "!!")})}, 0, "/poll.php?printer_code=PC1", {}},
      {"html", "P", "PC1", {200, "<html>busy</html>", "text/html"}, 0, "/poll.php?printer_code=PC1", {}},
      {"refused", "P", "PC1", {200, pollReply(1, {job("j1", "!!")}, "false")}, 0, "/poll.php?printer_code=PC1", {}},
      {"string true",
       "P",
       "PC1",
       {200, pollReply(1, {job("j1", "!!")}, R"("true")")},
       0,
       "/poll.php?printer_code=PC1",
       {}},
      {"count 0 with jobs", "P", "PC1", {200, pollReply(0, {job("j1", "!!")})}, 0, "/poll.php?printer_code=PC1", {}},
      {"count 2 no jobs", "P", "PC1", {200, pollReply(2)}, 2, "/poll.php?printer_code=PC1", {}},
      {"escaped code", "P", "a&b c", {200, pollReply(3)}, 3, "/poll.php?printer_code=a%26b+c", {}},
      {"bad base64",
       "P",
       "PC1",
       {200, pollReply(1, {job("j1", "cmVjZWlwdA")})},
       1,
       "/poll.php?printer_code=PC1",
       {statusBody("j1", "failed", "Invalid base64 data")}},
      {"unknown printer",
       "no such printer",
       "PC1",
       {200, pollReply(1, {job("j2", valid), job("j3", "@@@@")})},
       1,
       "/poll.php?printer_code=PC1",
       {statusBody("j2", "failed", "failed to open printer"), statusBody("j3", "failed", "Invalid base64 data")}},
  };
  cloud.always("/status.php", {200, R"({"success":true})"});
  // A running total, so each case checks only the reports it added.
  std::size_t reports = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    cloud.queue("/poll.php", tc.answer);
    EXPECT_EQ(poller.pollAndProcessJobs(tc.printer, tc.code), tc.returns);
    const auto polls = cloud.seen("/poll.php");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(polls.back().method, "GET");
    EXPECT_EQ(polls.back().target, tc.target);
    const auto sent = cloud.seen("/status.php");
    ASSERT_EQ(sent.size(), reports + tc.reports.size());
    for (std::size_t i = 0; i < tc.reports.size(); ++i) {
      EXPECT_EQ(sent[reports + i].body, tc.reports[i]);
      EXPECT_EQ(sent[reports + i].contentType, "application/json");
    }
    reports = sent.size();
  }
  // No case sends a job that prints, so LastPrint is never set.
  EXPECT_TRUE(state.LastPrint.isZero());
}

TEST_F(PollingTest, JobsPrintByteForByteAndReportCompleted) {
  auto target = test::printTarget();
  if (!target) GTEST_SKIP() << "no print queue in this run (Windows: tests/cloud/cloud_wine_test.sh)";
  cloud.always("/status.php", {200, R"({"success":true})"});
  const std::string bytes = allBytes();
  // "count" says 3, the list holds 2: both are printed, 3 is counted.
  cloud.queue("/poll.php",
              {200, pollReply(3, {job("41", base64::encode(bytes)), job("42", base64::encode("second\n"))})});
  const Timestamp before = nowLocal();
  // The count is returned, 3, not the 2 jobs in the list.
  EXPECT_EQ(poller.pollAndProcessJobs(target->queue, "PC1"), 3);
  ASSERT_EQ(cloud.bodies("/status.php"),
            (std::vector<std::string>{statusBody("41", "completed", ""), statusBody("42", "completed", "")}));
  ASSERT_TRUE(target->sink->waitFinished(2, 60s));
  EXPECT_TRUE(target->sink->finished()[0].bytes == bytes);
  EXPECT_EQ(target->sink->finished()[1].bytes, "second\n");
  // LastPrint is set at or after the moment taken before the poll.
  EXPECT_FALSE(state.LastPrint < before);

  // Paused: valid jobs are dropped unreported, bad data is still reported.
  state.Paused = true;
  const Timestamp printed = state.LastPrint;
  cloud.queue("/poll.php", {200, pollReply(2, {job("43", base64::encode("dropped")), job("44", "%%%%")})});
  EXPECT_EQ(poller.pollAndProcessJobs(target->queue, "PC1"), 2);
  // Only job 44's failure is added to the two earlier reports; job 43 is neither printed nor
  // reported.
  EXPECT_EQ(cloud.bodies("/status.php").size(), 3u);
  EXPECT_EQ(cloud.bodies("/status.php").back(), statusBody("44", "failed", "Invalid base64 data"));
  EXPECT_TRUE(state.LastPrint.sameInstant(printed));
  EXPECT_EQ(target->sink->finished().size(), 2u);
}

TEST_F(PollingTest, PaceFollowsTheJobs) {
  (void)store.update([](CloudConfig& c) {
    c.Enabled = true;
    c.RegisteredPrinters = {{"P1", "PC1"}, {"P2", "PC2"}};
  });
  cloud.always("/poll.php", {200, pollReply(0)});
  // Each round polls PC1, then PC2. The first round finds 0 and 0, and the second finds 2 and 3,
  // making 5. After that the always-answer of 0 applies.
  cloud.queue("/poll.php?printer_code=PC1", {200, pollReply(0)});
  cloud.queue("/poll.php?printer_code=PC1", {200, pollReply(2)});
  // The round's last poll asks to wait; this cloud ignores that.
  cloud.queue("/poll.php?printer_code=PC2&wait=8", {200, pollReply(0)});
  cloud.queue("/poll.php?printer_code=PC2&wait=8", {200, pollReply(3)});

  ASSERT_TRUE(poller.start());
  // Slow until the first job; fast from the round that found jobs until 30 s
  // after it (exactly 30 s is slow).
  clock.allow(61);
  ASSERT_TRUE(clock.waitSleeps(62));
  // Trace: the round at 0 s finds nothing, then sleeps 15 s. The round at 15 s finds jobs. 60
  // sleeps of 500 ms reach 45 s, exactly 30 s after those jobs, so that round is slow. That is 62
  // sleeps over 62 rounds, with 2 polls each.
  std::vector<ms> expected{15000ms, 500ms};
  expected.insert(expected.end(), 59, 500ms);
  expected.push_back(15000ms);
  EXPECT_EQ(clock.sleeps(), expected);
  EXPECT_EQ(cloud.seen("/poll.php").size(), 62u * 2);
  EXPECT_EQ(cloud.seen("/poll.php")[0].target, "/poll.php?printer_code=PC1");
  EXPECT_EQ(cloud.seen("/poll.php")[1].target, "/poll.php?printer_code=PC2&wait=8");
  EXPECT_EQ(count("[Cloud] Starting cloud polling loop..."), 1u);
  EXPECT_EQ(count("[Cloud] 🚀 BURST MODE: 5 jobs, polling every 500ms"), 1u);
  // Only the start line and the burst line are logged; quiet rounds log nothing.
  EXPECT_EQ(logged().size(), 2u);

  // A job, then the link off for a round: idle costs no request, and the
  // last job's time survives it.
  cloud.queue("/poll.php?printer_code=PC1", {200, pollReply(1)});
  clock.allow(1);
  ASSERT_TRUE(clock.waitSleeps(63));
  (void)store.update([](CloudConfig& c) { c.Enabled = false; });
  clock.allow(1);
  ASSERT_TRUE(clock.waitSleeps(64));
  const auto polls = cloud.seen("/poll.php").size();
  (void)store.update([](CloudConfig& c) { c.Enabled = true; });
  clock.allow(1);
  ASSERT_TRUE(clock.waitSleeps(65));
  const auto s = clock.sleeps();
  // Trace: the round at 60 s finds 1 job, then sleeps 500 ms. The disabled round sends no poll and
  // sleeps 15 s. The round at 75.5 s polls twice and is still within 30 s of that job, so it
  // sleeps 500 ms.
  EXPECT_EQ(std::vector<ms>(s.begin() + 62, s.end()), (std::vector<ms>{500ms, 15000ms, 500ms}));
  EXPECT_EQ(cloud.seen("/poll.php").size(), polls + 2);
  EXPECT_EQ(count("[Cloud] 🚀 BURST MODE: 1 jobs, polling every 500ms"), 1u);
}

TEST_F(PollingTest, AHeldPollIsFollowedAtOnceAndAServiceThatAnswersAtOnceKeepsTheIntervals) {
  (void)store.update([](CloudConfig& c) {
    c.Enabled = true;
    c.RegisteredPrinters = {{"P1", "PC1"}};
  });
  cloud.always("/status.php", {200, R"({"success":true})"});
  cloud.always("/poll.php", {200, R"({"success":true,"jobs":[],"count":0,"long_poll":true})"});
  cloud.queue("/poll.php",
              {200, R"({"success":true,"jobs":[)" + job("j1", "bad") + R"(],"count":1,"long_poll":true})"});
  ASSERT_TRUE(poller.start());
  // No pause between held polls, with or without jobs.
  ASSERT_TRUE(test::waitFor([&] { return cloud.seen("/poll.php").size() >= 5; }, 20s));
  // A held poll answer (long_poll true) leads straight to the next poll, with no sleep. With one
  // printer, that printer is the round's last, so every poll carries wait=8.
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(cloud.bodies("/status.php"), std::vector<std::string>{statusBody("j1", "failed", "Invalid base64 data")});
  for (const auto& r : cloud.seen("/poll.php")) EXPECT_EQ(r.target, "/poll.php?printer_code=PC1&wait=8");

  // The service stops holding polls: the burst interval of the last job,
  // then the slow one.
  cloud.always("/poll.php", {200, pollReply(0)});
  clock.allow(60);
  ASSERT_TRUE(clock.waitSleeps(61));
  const auto sleeps = clock.sleeps();
  // No sleep happened before, so j1's time is clock zero. 60 sleeps of 500 ms reach exactly 30 s,
  // and the 61st sleep is the slow one.
  EXPECT_EQ(sleeps.front(), 500ms);
  EXPECT_EQ(sleeps.back(), 15000ms);
}

TEST_F(PollingTest, AFailedStatusReportIsSentAgainThenGivenUp) {
  (void)store.update([](CloudConfig& c) {
    c.Enabled = true;
    c.RegisteredPrinters = {{"P1", "PC1"}};
  });
  cloud.always("/poll.php", {200, pollReply(0)});
  cloud.queue("/poll.php", {200, pollReply(1, {job("j1", "bad")})});
  cloud.queue("/status.php", {503, "busy", "text/plain"});
  cloud.queue("/status.php", {502, "gateway", "text/plain"});
  cloud.queue("/status.php", {200, R"({"success":true})"});

  ASSERT_TRUE(poller.start());
  clock.allow(1000);
  // The 503 and the 502 are each sent again until the queued 200, so three identical reports go
  // out.
  ASSERT_TRUE(test::waitFor([&] { return cloud.seen("/status.php").size() == 3; }, 20s));
  EXPECT_EQ(cloud.bodies("/status.php"),
            std::vector<std::string>(3, statusBody("j1", "failed", "Invalid base64 data")));

  // A cloud that keeps failing: five sends within about a minute, one line.
  ASSERT_TRUE(test::waitFor([&] { return clock.sleeps().size() > 200; }, 20s));
  std::vector<ms> sent;  // the clock at each send of j2's report
  const std::string j2 = statusBody("j2", "failed", "Invalid base64 data");
  cloud.onRequest([&](const test::SeenRequest& r) {
    if (r.body == j2) sent.push_back(clock.elapsed());
  });
  cloud.always("/status.php", {500, "down", "text/plain"});
  cloud.queue("/poll.php", {200, pollReply(1, {job("j2", "bad")})});
  const std::string gaveUp = "[Cloud] Gave up reporting job j2 as failed after 5 attempts: status 500";
  clock.allow(1000);
  ASSERT_TRUE(test::waitFor([&] { return count(gaveUp) == 1; }, 20s));
  ASSERT_TRUE(poller.stop(5s));
  ASSERT_EQ(sent.size(), 5u);
  // Times become offsets from the first send, measured on the step clock. This gives gaps of 5,
  // 10, 20 and 25 s before giving up with one log line.
  for (std::size_t i = 1; i < sent.size(); ++i) sent[i] -= sent[0];
  sent[0] = 0ms;
  EXPECT_EQ(sent, (std::vector<ms>{0ms, 5s, 15s, 35s, 60s}));
  EXPECT_EQ(count(gaveUp), 1u);
}

TEST_F(PollingTest, EveryStartLeavesOneLoop) {
  (void)store.update([](CloudConfig& c) {
    c.Enabled = true;
    c.RegisteredPrinters = {{"P1", "PC1"}};
  });
  cloud.always("/poll.php", {200, pollReply(0)});
  cloud.always("/smart-register.php", {200, R"({"success":true,"printer_code":"PC9"})"});
  const auto start = [&] { poller.start(); };

  CloudStarters starters;
  starters.startPolling = start;
  // initCloudFeature, two concurrent starts and the start callback of each registration all call
  // start; one loop must result.
  initCloudFeature(store, starters);  // reloads the file: the link is on with a printer
  std::thread a(start), b(start);
  a.join();
  b.join();
  ASSERT_TRUE(registerPrinterToCloud(store, cloudClient(), "P1", start).ok());
  ASSERT_TRUE(registerPrinterToCloud(store, cloudClient(), "P2", start).ok());
  ASSERT_TRUE(clock.waitSleeps(1));
  EXPECT_EQ(poller.running(), 1u);
  EXPECT_EQ(count("[Cloud] Starting cloud polling loop..."), 1u);
  // The scripted smart-register always answers PC9, so both printers map to it.
  EXPECT_EQ(store.printerTable(), (std::map<std::string, std::string>{{"P1", "PC9"}, {"P2", "PC9"}}));

  // A stop ends it for good.
  EXPECT_TRUE(poller.stop(5s));
  EXPECT_EQ(poller.running(), 0u);
  // After stop, start returns false and no loop runs again.
  EXPECT_FALSE(poller.start());
}

}  // namespace
}  // namespace rh::cloud
