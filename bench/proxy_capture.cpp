// The virtual printer's capture path: one large stream sent to its port by
// another process, timed from the sender's close to the cloud's success
// answer, with the agent process's peak memory.
//   proxy_capture --cloud URL --code CODE --file FILE [--port N]
//   proxy_capture --send FILE PORT   (the sender; prints its close time)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "cloud/cloud_proxy.hpp"
#include "log/log.hpp"

// posix_spawn below passes this environment on to the child unchanged.
extern char** environ;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Steady-clock nanoseconds. The sender child prints the same clock, so its close time can be
// subtracted from the parent's doneNs on the same machine.
long long monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// kB from /proc/self/status ("VmRSS", "VmHWM").
long statusKb(const std::string& key) {
  // Lines read like "VmRSS:     20480 kB". stol skips the spaces and stops at " kB". The result is
  // -1 when the key is not found.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// The child side reads the whole file into memory first, so the file's own reading is not part of
// the stream timing.
int send(const std::string& file, unsigned short port) {
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  net::write(s, net::buffer(data));
  // The half-close is the end of the capture as the printer sees it. The time printed just after
  // it is the start of the measured interval.
  s.shutdown(tcp::socket::shutdown_send);
  std::printf("%lld\n", monoNs());
  std::fflush(stdout);
  char c;
  boost::system::error_code ec;
  // Blocks until the agent sends a byte or closes. This keeps the child's connection open until
  // the agent is done with it, and any error is ignored.
  s.read_some(net::buffer(&c, 1), ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cloudUrl, code, file;
  unsigned short port = 19100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // --send returns at once. This is how the spawned copy of this program becomes the sender.
    if (a == "--send" && i + 2 < argc) return send(argv[i + 1], static_cast<unsigned short>(std::stoi(argv[i + 2])));
    if (a == "--cloud" && i + 1 < argc) cloudUrl = argv[++i];
    else if (a == "--code" && i + 1 < argc) code = argv[++i];
    else if (a == "--file" && i + 1 < argc) file = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = static_cast<unsigned short>(std::stoi(argv[++i]));
  }
  if (cloudUrl.empty() || code.empty() || file.empty()) {
    std::fprintf(stderr, "usage: proxy_capture --cloud URL --code CODE --file FILE [--port N]\n");
    return 2;
  }

  // The config and the spool go into a fresh temp directory, so no existing agent config is read
  // or changed.
  char dirTemplate[] = "/tmp/proxy-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  rh::cloud::CloudConfigStore store(dir + "/relayharbor.config.json");
  store.load();
  (void)store.update([&](rh::cloud::CloudConfig& c) {
    c.CloudURL = cloudUrl;
    c.Proxy = {true, port, code};
  });
  auto client = rh::cloud::makeHttpClient(rh::cloud::kCloudRequestLimit);

  std::mutex mu;
  std::condition_variable cv;
  long long doneNs = 0;
  std::string outcome;
  // The end of a capture is known only from the agent's log text. A success line and a failure
  // line both set doneNs, and the wait below ends at the first one.
  rh::log::Capture capture([&](std::string_view line) {
    if (line.find("Successfully uploaded") != std::string_view::npos || line.find("Upload failed") != std::string_view::npos) {
      std::lock_guard lock(mu);
      doneNs = monoNs();
      outcome = line;
      cv.notify_all();
    }
  });

  rh::cloud::ProxyOptions options;
  options.spoolDir = dir + "/spool";
  rh::cloud::VirtualPrinter printer(store, *client, options);
  printer.start();
  while (!printer.listening()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Memory use is taken after start-up and before any capture, as the baseline for the growth
  // figure.
  const long baseKb = statusKb("VmRSS");

  int fds[2];
  if (pipe(fds) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the write end of the pipe. The child closes its read end, and the
  // parent closes its write end after the spawn. The read loop then sees end of file if the child
  // exits without printing a line.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = "/proc/self/exe", sendArg = "--send", portArg = std::to_string(port);
  // The argv pointers point into these strings, which stay alive across posix_spawn.
  char* args[] = {self.data(), sendArg.data(), file.data(), portArg.data(), nullptr};
  pid_t pid;
  // /proc/self/exe starts this same program again, in --send mode.
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args, environ) != 0) return 1;
  close(fds[1]);
  std::string closed;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') closed += c;
  close(fds[0]);
  {
    std::unique_lock lock(mu);
    // The predicate also covers a log line that arrived before this wait began, so that notify is
    // not lost.
    cv.wait(lock, [&] { return doneNs != 0; });
  }
  waitpid(pid, nullptr, 0);
  const long long closeNs = std::stoll(closed);
  // VmHWM is this process's peak resident memory, which includes the printer. Growth is (peak
  // minus base) in MiB divided by the capture in MiB: with base 20, peak 60 and a 100 MiB file it
  // is 0.40x.
  const long peakKb = statusKb("VmHWM");
  std::ifstream f(file, std::ios::binary | std::ios::ate);
  // Opening with ate puts the position at the end, so tellg gives the file size.
  const double mib = static_cast<double>(f.tellg()) / (1 << 20);
  std::printf("capture %.1f MiB: close -> answer %.3f s; agent RSS before %.1f MiB, peak %.1f MiB, peak growth %.2fx the capture; %s\n",
              mib, (doneNs - closeNs) / 1e9, baseKb / 1024.0, peakKb / 1024.0, (peakKb - baseKb) / 1024.0 / mib,
              outcome.c_str());
  // The printer is stopped with a 5 second limit before its spool directory is removed.
  printer.stop(std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // The exit code is 0 only when the ending log line was an upload success.
  return outcome.find("Successfully") != std::string::npos ? 0 : 1;
}
