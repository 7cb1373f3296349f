#pragma once
// The real relayharbor-cloud executable on an ephemeral port of 127.0.0.1
// over its own database, for end-to-end tests; killed at the end unless
// stopped before. Linux only.
#include <cstdint>
#include <string>
#include <sys/types.h>

#include <vector>

namespace rh::test {

class CloudProcess {
 public:
  // `db` is a file path or a PostgreSQL connection string; `extra` more arguments.
  CloudProcess(const std::string& executable, const std::string& db, const std::vector<std::string>& extra = {});
  ~CloudProcess();
  CloudProcess(const CloudProcess&) = delete;
  CloudProcess& operator=(const CloudProcess&) = delete;

  // From the line the service writes once it listens, read at the first
  // call; empty or 0 when none came within 10 seconds.
  std::string base();  // "http://127.0.0.1:PORT/calderine/DeskCourier/cloud"
  std::uint16_t port();

  // Sends `sig` and waits; returns the wait status.
  int stop(int sig);

 private:
  void readListenLine();

  pid_t pid_ = -1;
  int out_ = -1;
  bool lineRead_ = false;
  std::string base_;
  std::uint16_t port_ = 0;
};

}  // namespace rh::test
