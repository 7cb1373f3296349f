// The real executable, started the ways systemd and a user start it.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

// The /api/status body of a fresh agent. Replies are compared with it byte for byte, trailing
// newline included.
constexpr const char* kStatusBody = "{\"last_print\":\"0001-01-01T00:00:00Z\",\"paused\":false}\n";

// A datagram socket of the test's own, standing in for systemd's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    // SOCK_CLOEXEC keeps this descriptor out of the spawned agent, which reaches the socket only
    // through its path.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array. Copying at most its size minus one keeps the zeroed last byte as
    // terminator, so a longer temp path is cut short instead of overrunning it.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~NotifySocket() { close(fd_); }
  // The next message, or "" after `timeout`.
  std::string next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as "", the same as no message.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[512];
    // One recv takes one whole datagram; anything past 512 bytes is dropped.
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The agent as a child process, killed if a test leaves it running.
class Agent {
 public:
  explicit Agent(const std::vector<std::string>& env) {
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // argv[0] is the executable path, and envp becomes the child's whole environment, so the agent
    // sees only the variables the test passes.
    char* argv[] = {const_cast<char*>(RH_AGENT_EXE), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, RH_AGENT_EXE, nullptr, nullptr, argv, envp.data()), 0);
  }
  ~Agent() {
    // A child that terminate already reaped is not signalled or waited for again, and a failed
    // spawn leaves pid_ at -1 and skips this.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends SIGTERM; the exit status when the process ended within `limit`.
  std::optional<int> terminate(std::chrono::milliseconds limit) {
    kill(pid_, SIGTERM);
    int status = 0;
    // WNOHANG makes each check return at once, so waitFor can keep polling until `limit`.
    const bool ended = rh::test::waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    exited_ = true;
    // A death by signal comes back shell-style as 128 plus the signal, e.g. SIGKILL (9) gives 137,
    // so it never looks like exit code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Carries neither NOTIFY_SOCKET nor DISPLAY; tests add what they need.
std::vector<std::string> baseEnv() { return {"PATH=/usr/bin:/bin", "HOME=/tmp"}; }

// Until the agent listens, the request throws. That counts as not answering, so waitFor keeps
// trying.
bool answers() {
  try {
    return rh::test::request(8000, "GET", "/api/status").body == kStatusBody;
  } catch (...) {
    return false;
  }
}

TEST(RunModes, NotifiesSystemdWhenListeningAndStopsOnSigterm) {
  rh::test::TempDir dir;
  NotifySocket notify(dir / "notify");
  auto env = baseEnv();
  env.push_back("NOTIFY_SOCKET=" + notify.path().string());
  Agent agent(env);

  // ASSERT stops the test here if READY=1 never arrives.
  ASSERT_EQ(notify.next(15s), "READY=1");
  // Ready means listening: the first request after it is answered.
  EXPECT_EQ(rh::test::request(8000, "GET", "/api/status").body, kStatusBody);

  const auto code = agent.terminate(5s);
  ASSERT_TRUE(code) << "no exit within 5 s of SIGTERM";
  EXPECT_EQ(*code, 0);
  // Read after the exit: the STOPPING=1 datagram is still queued on the test's socket.
  EXPECT_EQ(notify.next(1s), "STOPPING=1");
}

TEST(RunModes, WithoutADesktopRunsHeadlessUntilSigterm) {
  Agent agent(baseEnv());  // no NOTIFY_SOCKET, no DISPLAY
  ASSERT_TRUE(rh::test::waitFor(answers, 15s));
  const auto code = agent.terminate(5s);
  ASSERT_TRUE(code) << "no exit within 5 s of SIGTERM";
  EXPECT_EQ(*code, 0);
}

TEST(RunModes, UnitUnderARealSystemd) {
  if (!std::filesystem::exists("/run/systemd/system"))
    GTEST_SKIP() << "this machine does not run systemd; the notify protocol is checked against a socket instead";
  if (geteuid() != 0 || !std::getenv("RH_SYSTEM_TESTS"))
    GTEST_SKIP() << "installs a unit on the machine: needs root and RH_SYSTEM_TESTS=1";
  const std::string unit = "relayharbor-test.service";
  const std::string exec = std::string("systemd-run --unit=") + unit +
                           " -p Type=notify -p TimeoutStopSec=5 --wait --collect " RH_AGENT_EXE " &";
  ASSERT_EQ(std::system(exec.c_str()), 0);
  ASSERT_TRUE(rh::test::waitFor(
      [&] { return std::system(("systemctl is-active --quiet " + unit).c_str()) == 0 && answers(); }, 20s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::system(("systemctl stop " + unit).c_str()), 0);
  // TimeoutStopSec=5 lets systemd kill the unit at 5 s, so a stop that returns under 5 s means the
  // agent ended on SIGTERM itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
