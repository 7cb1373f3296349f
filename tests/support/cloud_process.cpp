#include "support/cloud_process.hpp"

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace rh::test {

using namespace std::chrono_literals;

CloudProcess::CloudProcess(const std::string& executable, const std::string& db,
                           const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> args{executable, "--listen", "127.0.0.1:0", "--db", db};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so `executable` must be a path to the file itself.
  const int rc = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copy of the write end lets a read see end of file once the child exits.
  close(fds[1]);
  out_ = fds[0];
  if (rc != 0) {
    close(out_);
    throw std::runtime_error("cannot start " + executable);
  }
}

CloudProcess::~CloudProcess() {
  if (pid_ > 0) stop(SIGKILL);
  close(out_);
}

int CloudProcess::stop(int sig) {
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  // A pid_ of -1 keeps the destructor from signalling a process already reaped.
  pid_ = -1;
  return status;
}

std::string CloudProcess::base() {
  readListenLine();
  return base_;
}

std::uint16_t CloudProcess::port() {
  readListenLine();
  return port_;
}

// "[Cloud] relayharbor-cloud listening on 127.0.0.1:PORT/<base path>, database ..."
void CloudProcess::readListenLine() {
  if (lineRead_) return;
  // Set before reading, so a missing line is not waited for again on later calls.
  lineRead_ = true;
  std::string line;
  const auto end = std::chrono::steady_clock::now() + 10s;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // One byte per read takes nothing past the line; end of file, an error or the newline ends it.
    if (read(out_, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("listening on (127\\.0\\.0\\.1:([0-9]+)/calderine/DeskCourier/cloud)")))
    return;
  base_ = "http://" + m[1].str();
  port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
}

}  // namespace rh::test
#endif
