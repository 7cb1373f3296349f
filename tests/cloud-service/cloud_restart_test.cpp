/*
 * Tests that accounts, sessions, printers and job states are kept when the service restarts. The
 * first test restarts an in-process service over the same database file by calling start() a
 * second time. The second runs the real executable, kills it with SIGKILL right after it
 * acknowledges a job, and starts a new process over the same file. Jobs that were handed out
 * before the restart stay handed out, and only jobs that were never polled come back from poll.
 */
#include <signal.h>
#include <sys/wait.h>

#include "cloud_fixture.hpp"
#include "support/cloud_process.hpp"

namespace rh::cloudsvc::test {
namespace {

using namespace std::chrono_literals;

TEST_P(CloudStores, AccountsPrintersAndJobsSurviveARestart) {
  start();
  const auto up =
      post("/api/signup.php", R"({"email":"ann@example.com","full_name":"Ann","password":"correct horse"})");
  ASSERT_EQ(up.status, 200);
  const auto userId = parse(up.body)["user_id"].get<std::int64_t>();
  const auto in = post("/api/login.php", R"({"email":"ann@example.com","password":"correct horse"})");
  const std::map<std::string, std::string> asAnn{
      {"Authorization", "Bearer " + parse(in.body).value("session_token", "")}};
  const auto reg =
      post("/smart-register.php",
           R"({"client_id":"c1","printer_name":"Front Desk","user_id":)" + std::to_string(userId) + "}", asAnn);
  const std::string code = parse(reg.body)["printer_code"].get<std::string>();
  // The third argument of upload is not documented in this file; both jobs are polled just below
  // either way.
  const auto waiting = upload(code, "waiting job");
  ASSERT_NE(waiting, 0);
  const auto handedOut = upload(code, "handed out job", 1);
  ASSERT_NE(handedOut, 0);
  // This poll hands out both queued jobs, so only the job uploaded after it should be left to poll
  // after the restart.
  ASSERT_EQ(poll(code)["count"], 2);
  const auto again = upload(code, "after the poll");
  ASSERT_NE(again, 0);

  // Calling start() again replaces the running service with a new one that opens the same database
  // file.
  start();  // a new store over the same file
  // The session outlives the restart too.
  EXPECT_EQ(post("/api/login.php", R"({"email":"ann@example.com","password":"correct horse"})").status, 200);
  // asAnn still holds the token issued before the restart, so this request succeeds only if
  // sessions were stored.
  EXPECT_EQ(parse(rh::test::request(run->port(), "GET",
                                    kBase + "/api/user-printers.php?user_id=" + std::to_string(userId), "", asAnn)
                      .body)["printers"]["Front Desk"],
            code);
  const auto list =
      listing(rh::test::request(run->port(), "GET", kBase + "/api/pending-jobs.php?printer_code=" + code, "", asAnn));
  // pending-jobs lists handed-out jobs as well, in upload order, so all three appear, with the
  // first one's handed_out status kept.
  ASSERT_EQ(list["jobs"].size(), 3u);
  EXPECT_EQ(list["jobs"][0]["id"], waiting);
  EXPECT_EQ(list["jobs"][0]["status"], "handed_out");
  EXPECT_EQ(list["jobs"][1]["id"], handedOut);
  // Polling returns only the job that was never handed out. Here job_id is a string, while
  // pending-jobs gives id as a number.
  const auto polled = poll(code);
  ASSERT_EQ(polled["count"], 1);
  EXPECT_EQ(polled["jobs"][0]["job_id"], std::to_string(again));
  EXPECT_EQ(polled["jobs"][0]["raw_data"], base64::encode("after the poll"));
}

TEST(CloudExecutable, AnAcknowledgedJobSurvivesAKilledProcess) {
  rh::test::TempDir dir;
  // The state folder does not exist yet, so the service has to create it before it can open the
  // file.
  const std::string db = (dir / "state" / "cloud.db").string();  // folder created by the service
  std::string code;
  std::int64_t jobId = 0;
  {
    rh::test::CloudProcess p(RH_CLOUD_EXE, db);
    const auto port = p.port();
    // port() returns 0 when the process did not come up.
    ASSERT_NE(port, 0);
    const auto reg = rh::test::request(port, "POST", kBase + "/smart-register.php",
                                       R"({"client_id":"c1","printer_name":"Front Desk"})");
    code = parse(reg.body)["printer_code"].get<std::string>();
    const auto job = rh::test::request(
        port, "POST", kBase + "/print.php",
        R"({"printer_code":")" + code + R"(","priority":5,"raw_data":"aGVsbG8=","source_app":"VirtualPrinter_Proxy"})");
    ASSERT_EQ(job.status, 200);
    jobId = parse(job.body)["job_id"].get<std::int64_t>();
    const int status = p.stop(SIGKILL);
    // WIFSIGNALED confirms the process died from the signal and did not exit on its own.
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  // Killed without warning after acknowledging a job.
  rh::test::CloudProcess p(RH_CLOUD_EXE, db);
  const auto port = p.port();
  ASSERT_NE(port, 0);
  // The job acknowledged with 200 before the kill is still queued, with its raw_data unchanged.
  const auto polled = rh::test::request(port, "GET", kBase + "/poll.php?printer_code=" + code);
  EXPECT_EQ(polled.status, 200);
  const auto v = parse(polled.body);
  ASSERT_EQ(v["count"], 1);
  EXPECT_EQ(v["jobs"][0]["job_id"], std::to_string(jobId));
  EXPECT_EQ(v["jobs"][0]["raw_data"], "aGVsbG8=");
  // A polite stop ends with status 0.
  const int status = p.stop(SIGTERM);
  // SIGTERM must produce a normal exit with status 0 rather than death by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace rh::cloudsvc::test
