#pragma once
// The real relayharbor-cloud executable on an ephemeral port over its own
// database, for end-to-end tests; stopped at the end. Linux only.
#include <string>
#include <sys/types.h>

namespace rh::test {

class CloudProcess {
 public:
  CloudProcess(const std::string& executable, const std::string& db);
  ~CloudProcess();
  CloudProcess(const CloudProcess&) = delete;
  CloudProcess& operator=(const CloudProcess&) = delete;

  // The base URL, read from the line the service writes once it listens;
  // empty when none came within 10 seconds.
  std::string base();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace rh::test
