/*
 * Runs the job queue of the cloud service through its HTTP routes, once for each store backend. A
 * job is uploaded with print.php, handed out by poll.php, reported through status.php, and then
 * listed, retried or deleted through the api routes. The tests check hand-out order, the hand-out
 * time-out, the exact error answers, the per-poll byte budget, and that two service instances over
 * one database never hand out the same job. Each server test calls start(), optionally with store
 * or service options, before registering a printer, because the upload, poll, pending and post
 * helpers all go through that running server.
 */
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "cloud_fixture.hpp"
#include "codec/timestamp.hpp"

namespace rh::cloudsvc::test {
namespace {

using namespace std::chrono_literals;

// The body's keys are in alphabetical order and the ID goes as a JSON string. error_message is
// always present, and is empty unless a message is given.
std::string statusBody(const std::string& jobId, const std::string& status, const std::string& message = "") {
  // What the agent sends: the job's ID as the text it was given.
  return json::encode(json::Map{{"error_message", message}, {"job_id", jobId}, {"status", status}});
}

// Unlike statusBody, job_id goes here as a JSON number; the error table shows that retry refuses a
// string ID as not an integer.
std::string idBody(std::int64_t id) { return "{\"job_id\":" + std::to_string(id) + "}"; }

TEST_P(CloudStores, JobLifeFromUploadToCompletedFailedRetriedAndDeleted) {
  start();
  const std::string code = registerPrinter("client-1", "Front Desk");
  ASSERT_FALSE(code.empty());
  // The (pointer, length) constructor keeps the embedded NUL and the 0xFF byte. Built from the
  // literal alone, the string would end at the first \x00. The length is 1 + 1 + 1 + 8 + 1 = 12.
  const std::string bytesA("A\x00\x1b@receipt\xff", 12);
  // The third argument is the priority; b's priority of 9 comes back on the poll below.
  const auto a = upload(code, bytesA, 5);
  ASSERT_NE(a, 0);
  const auto b = upload(code, "second", 9);
  ASSERT_NE(b, 0);
  const auto c = upload(code, "third", 5);
  ASSERT_NE(c, 0);
  ASSERT_TRUE(a > 0 && b > 0 && c > 0);

  // Higher priority first, then oldest; each handed out once.
  auto polled = poll(code);
  EXPECT_EQ(polled["success"], true);
  EXPECT_EQ(polled["count"], 3);
  ASSERT_EQ(polled["jobs"].size(), 3u);
  // b comes first because its priority is 9. a and c tie at 5, so a, which was uploaded earlier,
  // goes before c.
  EXPECT_EQ(polled["jobs"][0]["job_id"], std::to_string(b));
  EXPECT_EQ(polled["jobs"][1]["job_id"], std::to_string(a));
  EXPECT_EQ(polled["jobs"][2]["job_id"], std::to_string(c));
  EXPECT_EQ(polled["jobs"][1]["raw_data"], base64::encode(bytesA));
  EXPECT_EQ(polled["jobs"][0]["priority"], 9);
  EXPECT_TRUE(parseRFC3339(polled["jobs"][0]["created_at"].get<std::string>()));
  // The exact body shows that a second poll gets nothing, because all three jobs are already
  // handed out.
  EXPECT_EQ(get("/poll.php?printer_code=" + code).body, "{\"count\":0,\"jobs\":[],\"success\":true}\n");

  // Status reports as the agent sends them.
  const auto done = post("/status.php", statusBody(std::to_string(a), "completed"));
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"success\":true}\n");
  EXPECT_EQ(post("/status.php", statusBody(std::to_string(b), "failed", "Paper out")).status, 200);

  // Pending: everything not completed, with numeric IDs.
  auto list = pending(code);
  ASSERT_EQ(list["jobs"].size(), 2u);
  EXPECT_EQ(list["jobs"][0]["id"], b);
  EXPECT_EQ(list["jobs"][0]["status"], "failed");
  EXPECT_EQ(list["jobs"][0]["error_message"], "Paper out");
  EXPECT_TRUE(parseRFC3339(list["jobs"][0]["created_at"].get<std::string>()));
  EXPECT_EQ(list["jobs"][1]["id"], c);
  EXPECT_EQ(list["jobs"][1]["status"], "handed_out");

  // Retry puts the failed job back; it is handed out once more.
  const auto retried = post("/api/retry-job.php", idBody(b));
  EXPECT_EQ(retried.body, "{\"message\":\"Job queued again\",\"success\":true}\n");
  polled = poll(code);
  // A count of 1 shows the retry re-queued only b; c stays handed out and is not polled again.
  ASSERT_EQ(polled["count"], 1);
  EXPECT_EQ(polled["jobs"][0]["job_id"], std::to_string(b));
  EXPECT_EQ(polled["jobs"][0]["raw_data"], base64::encode("second"));

  // Neither a completed nor a handed-out job can be retried.
  EXPECT_EQ(post("/api/retry-job.php", idBody(a)).body, "{\"error\":\"job already completed\",\"success\":false}\n");
  EXPECT_EQ(post("/api/retry-job.php", idBody(c)).status, 409);
  // A late failure report for a completed job is refused too, so a final status cannot be
  // overwritten.
  EXPECT_EQ(post("/status.php", statusBody(std::to_string(a), "failed", "late")).status, 409);

  const auto deleted = post("/api/delete-job.php", idBody(c));
  EXPECT_EQ(deleted.body, "{\"message\":\"Job deleted\",\"success\":true}\n");
  // Deleting the same ID a second time finds nothing, and a status report for it then gets 404.
  EXPECT_EQ(post("/api/delete-job.php", idBody(c)).body, "{\"error\":\"Unknown job\",\"success\":false}\n");
  EXPECT_EQ(post("/status.php", statusBody(std::to_string(c), "completed")).status, 404);
  list = pending(code);
  ASSERT_EQ(list["jobs"].size(), 1u);
  EXPECT_EQ(list["jobs"][0]["id"], b);
}

TEST_P(CloudStores, AHandOutWithoutStatusBecomesFailedAndIsNotHandedOutAgainByItself) {
  StoreOptions so;
  // With a 200 ms time-out, a handed-out job with no status report turns failed quickly enough for
  // waitFor.
  so.handOutTimeout = 200ms;
  start(so);
  const std::string code = registerPrinter("client-1", "Front Desk");
  ASSERT_FALSE(code.empty());
  const auto id = upload(code, "lost receipt");
  ASSERT_NE(id, 0);
  ASSERT_EQ(poll(code)["count"], 1);

  // waitFor polls the pending list until the time-out rule has marked the job failed.
  ASSERT_TRUE(rh::test::waitFor([&] { return pending(code)["jobs"][0]["status"] == "failed"; }));
  const auto list = pending(code);
  EXPECT_EQ(list["jobs"][0]["id"], id);
  EXPECT_EQ(list["jobs"][0]["error_message"], "No status came back from the printer in time");
  // The timed-out job stays failed and is not handed out again; only the explicit retry below puts
  // it back in the queue.
  EXPECT_EQ(poll(code)["count"], 0);

  ASSERT_EQ(post("/api/retry-job.php", idBody(id)).status, 200);
  const auto again = poll(code);
  ASSERT_EQ(again["count"], 1);
  EXPECT_EQ(again["jobs"][0]["job_id"], std::to_string(id));
  EXPECT_EQ(post("/status.php", statusBody(std::to_string(id), "completed")).status, 200);
  EXPECT_EQ(pending(code)["jobs"].size(), 0u);
}

TEST_P(CloudStores, JobFailuresAreShortJsonErrors) {
  ServiceOptions options;
  // With a 1024-byte job limit, the 1025-byte job below is exactly one byte over.
  options.maxJobBytes = 1024;
  start({}, options);
  const std::string code = registerPrinter("client-1", "Front Desk");
  ASSERT_FALSE(code.empty());
  const auto id = upload(code, "x");
  ASSERT_NE(id, 0);
  const std::string ok1024 = base64::encode(std::string(1024, 'x'));
  const std::string over = base64::encode(std::string(1025, 'x'));
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* answer;
  };
  // clang-format off
  const Case cases[] = {
      {"POST", "/print.php", R"({"printer_code":"AAAA-AAAA-AAAA-AAAA","raw_data":"eA=="})", 404,
       R"({"error":"Unknown printer code","success":false})"},
      {"POST", "/print.php", R"({"printer_code":")" + code + R"(","raw_data":"eA="})", 400,
       R"({"error":"raw_data is not valid base64","success":false})"},
      {"POST", "/print.php", R"({"printer_code":")" + code + R"(","raw_data":""})", 400,
       R"({"error":"raw_data is empty","success":false})"},
      {"POST", "/print.php", R"({"printer_code":")" + code + R"("})", 400,
       R"({"error":"raw_data is required","success":false})"},
      {"POST", "/print.php", R"({"printer_code":")" + code + R"(","priority":"high","raw_data":"eA=="})", 400,
       R"({"error":"priority must be an integer","success":false})"},
      {"POST", "/print.php", R"({"printer_code":")" + code + R"(","raw_data":")" + over + "\"}", 413,
       R"({"error":"Job data exceeds the limit of 1024 bytes","success":false})"},
      {"GET", "/print.php", "", 405, R"({"error":"Method not allowed","success":false})"},
      {"GET", "/poll.php", "", 400, R"({"error":"printer_code required","success":false})"},
      {"GET", "/poll.php?printer_code=AAAA-AAAA-AAAA-AAAA", "", 404,
       R"({"error":"Unknown printer code","success":false})"},
      {"HEAD", "/poll.php?printer_code=" + code, "", 405, ""},
      {"POST", "/status.php", statusBody(std::to_string(id), "printed"), 400,
       R"({"error":"status must be \"completed\" or \"failed\"","success":false})"},
      {"POST", "/status.php", R"({"job_id":true,"status":"completed"})", 400,
       R"({"error":"job_id must be an integer","success":false})"},
      {"POST", "/status.php", statusBody("12345", "completed"), 404, R"({"error":"Unknown job","success":false})"},
      {"POST", "/status.php", statusBody(std::to_string(id), "failed"), 409,
       R"({"error":"job is not handed out","success":false})"},
      {"GET", "/api/pending-jobs.php", "", 400, R"({"error":"printer_code required","success":false})"},
      {"GET", "/api/pending-jobs.php?printer_code=nope", "", 404,
       R"({"error":"Unknown printer code","success":false})"},
      {"POST", "/api/retry-job.php", R"({"job_id":"x"})", 400, R"({"error":"job_id must be an integer","success":false})"},
      {"POST", "/api/retry-job.php", "{}", 400, R"({"error":"job_id is required","success":false})"},
      {"POST", "/api/retry-job.php", idBody(12345), 404, R"({"error":"Unknown job","success":false})"},
      {"POST", "/api/delete-job.php", "{\"job_id\":1e999}", 400, R"({"error":"job_id must be an integer","success":false})"},
      {"POST", "/api/delete-job.php", "{\"job_id\":", 400, R"({"error":"Invalid JSON body","success":false})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The request goes straight to the server's port so that any method, including HEAD, can be
    // sent.
    const auto r = rh::test::request(run->port(), c.method, kBase + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // An empty answer means only the status is checked, as for HEAD, whose reply has no body.
    if (*c.answer) {
      EXPECT_EQ(r.body, std::string(c.answer) + "\n") << c.method << " " << c.path;
    }
  }
  // Exactly at the limit is fine; a body beyond the transport's limit is refused before it is read.
  EXPECT_EQ(post("/print.php", R"({"printer_code":")" + code + R"(","raw_data":")" + ok1024 + "\"}").status, 200);
  // The body is all spaces, which is not valid JSON. Getting 413 rather than 400 shows the size is
  // checked before the body is parsed.
  const auto huge = post("/print.php", std::string(bodyLimitFor(1024) + 1, ' '));
  EXPECT_EQ(huge.status, 413);
  // The queue is intact: only the two good uploads are waiting.
  EXPECT_EQ(poll(code)["count"], 2);
}

TEST(CloudLimits, TheBodyLimitFitsTheLargestJob) {
  const std::uint64_t job = 64ull << 20;
  // (n + 2) / 3 * 4 is the padded base64 length. For 64 MiB = 67108864 bytes that is 22369622
  // groups, or 89478488 characters.
  const std::uint64_t base64 = (job + 2) / 3 * 4;
  const std::string envelope = R"({"printer_code":"ABCD-EFGH-JKLM-NPQR","priority":5,"raw_data":"","source_app":""})";
  // The limit must hold the encoded job plus a full envelope with empty fields, with 256 bytes to
  // spare.
  EXPECT_GE(bodyLimitFor(job), base64 + envelope.size() + 256);
}

// A poll stops at its byte budget, but a job larger than the budget still
// goes out, alone.
TEST_P(CloudStores, APollStaysWithinItsByteBudget) {
  StoreOptions so;
  // With a 2000-byte budget, the first poll takes two 1000-byte jobs, since a third would reach
  // 3000. The second poll takes the last 1000-byte job, since adding the 5000-byte one would
  // exceed the budget. The third poll hands out the 5000-byte job alone, though it is over budget.
  // The fourth poll finds nothing.
  so.maxBytesPerPoll = 2000;
  start(so);
  const std::string code = registerPrinter("client-1", "Front Desk");
  ASSERT_FALSE(code.empty());
  for (int i = 0; i < 3; ++i) ASSERT_NE(upload(code, std::string(1000, 'a')), 0);
  ASSERT_NE(upload(code, std::string(5000, 'b')), 0);
  EXPECT_EQ(poll(code)["count"], 2);
  EXPECT_EQ(poll(code)["count"], 1);
  EXPECT_EQ(poll(code)["count"], 1);
  EXPECT_EQ(poll(code)["count"], 0);
}

// Pollers on two service instances over one database, all asking for the same
// printer's jobs at once: every job comes out exactly once.
TEST_P(CloudStores, ConcurrentPollersNeverGetTheSameJob) {
  StoreOptions so;
  // At most 3 jobs per poll, so 300 jobs need at least 100 polls, which gives many rounds of
  // contention between pollers.
  so.maxJobsPerPoll = 3;
  start(so);
  // A second store over the same database, served by its own in-process server, acts as the second
  // instance.
  auto secondStore = CloudStore::open(dbArg, so);
  ASSERT_TRUE(secondStore) << secondStore.error();
  rh::test::ServerRunner second(makeCloudRoutes(**secondStore, {}));

  const std::string code = registerPrinter("client-1", "Front Desk");

  ASSERT_FALSE(code.empty());
  constexpr int kJobs = 300;
  std::set<std::string> uploaded;
  for (int i = 0; i < kJobs; ++i) {
    const auto id = upload(code, "job " + std::to_string(i));
    ASSERT_NE(id, 0);
    uploaded.insert(std::to_string(id));
  }

  std::mutex mu;  // guards `seen`
  std::multiset<std::string> seen;
  std::vector<std::thread> pollers;
  for (int p = 0; p < 8; ++p) {
    // Odd-numbered pollers use the first server and even-numbered ones the second, four on each.
    const std::uint16_t port = p % 2 ? run->port() : second.port();
    pollers.emplace_back([&, port] {
      int busy = 0;
      while (true) {
        const auto r = rh::test::request(port, "GET", kBase + "/poll.php?printer_code=" + code);
        // Two connections to one file may wait out the busy timeout under
        // load; such a poll hands nothing out and is simply repeated.
        if (r.status == 500 && ++busy < 100) continue;
        const auto v = parse(r.body);
        ASSERT_EQ(r.status, 200) << r.body;
        // All jobs were uploaded before the pollers started, so an empty poll means the queue is
        // drained.
        if (v["count"] == 0) return;
        std::lock_guard lock(mu);
        for (const auto& j : v["jobs"]) seen.insert(j["job_id"].get<std::string>());
      }
    });
  }
  for (auto& t : pollers) t.join();
  // A multiset of exactly 300 IDs whose distinct values equal the uploaded set proves that no job
  // was handed out twice and none was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), uploaded);
}

}  // namespace

// Each TEST_P above runs twice, once on SQLite and once on PostgreSQL, and backendName names each
// run.
INSTANTIATE_TEST_SUITE_P(Stores, CloudStores, ::testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace rh::cloudsvc::test
