// The accept loop when the process runs out of descriptors, in a child
// process whose open-file limit is lowered so that the test runner keeps its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "http/router.hpp"
#include "support/test_support.hpp"

namespace rh::http {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Serves "/" on an ephemeral port with room for only a few more
// descriptors, and tells the port through `portPipe`. Never returns.
[[noreturn]] void serveWithFewDescriptors(int portPipe) {
  auto routes = std::make_shared<Router>();
  routes->add({"/", HeaderSet::none, anyMethod(), false, [](Request&, Response& res) { answerText(res, "up"); }});
  HttpServer server(routes, ServerOptions{"127.0.0.1", 0, 1 << 20, 1});
  std::thread serving([&] { (void)server.listenAndServe(); });
  const auto port = server.waitListening(5s);
  if (!port) _exit(1);
  // The lowest limit that leaves four numbers free below it.
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  int cap = 0;
  for (int free = 0; free < 4; ++cap)
    if (!open.count(cap)) ++free;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(cap);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(1);
  const std::uint16_t p = *port;
  if (write(portPipe, &p, sizeof p) != static_cast<ssize_t>(sizeof p)) _exit(1);
  serving.join();
  _exit(0);
}

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 0; i < 13 && fields >> f; ++i) {
    if (i == 11) utime = std::stol(f);
    if (i == 12) stime = std::stol(f);
  }
  return utime + stime;
}

TEST(AcceptLoop, OutOfDescriptorsItPausesInsteadOfSpinningAndRecovers) {
#ifdef RH_SANITIZED
  // The sanitizers' runtime opens descriptors of its own (its checks read
  // the process's maps), which the child here has no room for.
  GTEST_SKIP() << "not under the sanitizers: their runtime needs descriptors the child is denied";
#endif
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    serveWithFewDescriptors(fds[1]);
  }
  close(fds[1]);
  std::uint16_t port = 0;
  const bool gotPort = read(fds[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
  close(fds[0]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  ASSERT_TRUE(gotPort);

  // More connections than the child has descriptors for; they wait in its
  // listen queue while accept() fails.
  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<tcp::socket>(ioc));
    clients.back()->connect({net::ip::make_address("127.0.0.1"), port});
  }
  const long before = cpuTicks(child);
  std::this_thread::sleep_for(1s);  // the span over which the child's CPU time is measured
  const long used = cpuTicks(child) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks of CPU in one second of failed accepts";

  clients.clear();  // frees the child's descriptors
  EXPECT_TRUE(test::waitFor([&] {
    try {
      return test::request(port, "GET", "/", "", {}).body == "up";
    } catch (const std::exception&) {
      return false;
    }
  }));
}

}  // namespace
}  // namespace rh::http
