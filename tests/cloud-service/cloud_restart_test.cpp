#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "cloud_fixture.hpp"

extern char** environ;

namespace rh::cloudsvc::test {
namespace {

using namespace std::chrono_literals;

TEST_F(CloudTest, AccountsPrintersAndJobsSurviveARestart) {
  start();
  const auto up = post("/api/signup.php", R"({"email":"ann@example.com","full_name":"Ann","password":"correct horse"})");
  ASSERT_EQ(up.status, 200);
  const auto userId = parse(up.body)["user_id"].get<std::int64_t>();
  const auto in = post("/api/login.php", R"({"email":"ann@example.com","password":"correct horse"})");
  const std::map<std::string, std::string> asAnn{{"Authorization", "Bearer " + parse(in.body).value("session_token", "")}};
  const auto reg = post("/smart-register.php", R"({"client_id":"c1","printer_name":"Front Desk","user_id":)" +
                                                   std::to_string(userId) + "}", asAnn);
  const std::string code = parse(reg.body)["printer_code"].get<std::string>();
  const auto waiting = upload(code, "waiting job");
  ASSERT_NE(waiting, 0);
  const auto handedOut = upload(code, "handed out job", 1);
  ASSERT_NE(handedOut, 0);
  ASSERT_EQ(poll(code)["count"], 2);
  const auto again = upload(code, "after the poll");
  ASSERT_NE(again, 0);

  start();  // a new store over the same file
  // The session outlives the restart too.
  EXPECT_EQ(post("/api/login.php", R"({"email":"ann@example.com","password":"correct horse"})").status, 200);
  EXPECT_EQ(parse(rh::test::request(run->port(), "GET", kBase + "/api/user-printers.php?user_id=" + std::to_string(userId),
                                    "", asAnn).body)["printers"]["Front Desk"], code);
  const auto list = listing(rh::test::request(run->port(), "GET", kBase + "/api/pending-jobs.php?printer_code=" + code,
                                              "", asAnn));
  ASSERT_EQ(list["jobs"].size(), 3u);
  EXPECT_EQ(list["jobs"][0]["id"], waiting);
  EXPECT_EQ(list["jobs"][0]["status"], "handed_out");
  EXPECT_EQ(list["jobs"][1]["id"], handedOut);
  const auto polled = poll(code);
  ASSERT_EQ(polled["count"], 1);
  EXPECT_EQ(polled["jobs"][0]["job_id"], std::to_string(again));
  EXPECT_EQ(polled["jobs"][0]["raw_data"], base64::encode("after the poll"));
}

// The real executable, killed without warning after acknowledging a job.
class CloudProcess {
 public:
  explicit CloudProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all{RH_CLOUD_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, RH_CLOUD_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start " RH_CLOUD_EXE);
  }
  ~CloudProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  // Everything written to standard output within `timeout` up to a line end.
  std::string readLine(std::chrono::milliseconds timeout = 10s) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char c;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  int stop(int sig) {
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::uint16_t portFrom(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)/calderine/DeskCourier/cloud")))
    return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

TEST(CloudExecutable, AnAcknowledgedJobSurvivesAKilledProcess) {
  rh::test::TempDir dir;
  const std::string db = (dir / "state" / "cloud.db").string();  // folder created by the service
  std::string code;
  std::int64_t jobId = 0;
  {
    CloudProcess p({"--listen", "127.0.0.1:0", "--db", db});
    const auto port = portFrom(p.readLine());
    ASSERT_NE(port, 0);
    const auto reg = rh::test::request(port, "POST", kBase + "/smart-register.php",
                                       R"({"client_id":"c1","printer_name":"Front Desk"})");
    code = parse(reg.body)["printer_code"].get<std::string>();
    const auto job = rh::test::request(port, "POST", kBase + "/print.php",
                                       R"({"printer_code":")" + code + R"(","priority":5,"raw_data":"aGVsbG8=","source_app":"VirtualPrinter_Proxy"})");
    ASSERT_EQ(job.status, 200);
    jobId = parse(job.body)["job_id"].get<std::int64_t>();
    const int status = p.stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  CloudProcess p({"--listen", "127.0.0.1:0", "--db", db});
  const auto port = portFrom(p.readLine());
  ASSERT_NE(port, 0);
  const auto polled = rh::test::request(port, "GET", kBase + "/poll.php?printer_code=" + code);
  EXPECT_EQ(polled.status, 200);
  const auto v = parse(polled.body);
  ASSERT_EQ(v["count"], 1);
  EXPECT_EQ(v["jobs"][0]["job_id"], std::to_string(jobId));
  EXPECT_EQ(v["jobs"][0]["raw_data"], "aGVsbG8=");
  // A polite stop ends with status 0.
  const int status = p.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace rh::cloudsvc::test
