#pragma once
// A private CUPS scheduler (tests/support/cups_rig.sh) and a capture sink that
// stands in for a raw TCP printer. One rig per test process: libcups keeps its
// server per thread, so the socket path must not change under it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace rh::test {

class CupsRig {
 public:
  // The process's rig, started on first use and stopped at exit. Sets
  // CUPS_SERVER to its socket for this process.
  static CupsRig& shared();

  CupsRig();
  ~CupsRig();
  CupsRig(const CupsRig&) = delete;
  CupsRig& operator=(const CupsRig&) = delete;

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::string socketPath() const { return (dir_.path() / "cups.sock").string(); }

  // A raw queue whose device is socket://127.0.0.1:port.
  void addQueue(const std::string& name, std::uint16_t port);
  // The queue refuses new jobs.
  void reject(const std::string& name);
  // The queue keeps jobs but does not print them (an offline printer).
  void disable(const std::string& name);
  void stopScheduler();
  void startScheduler();

  struct Job {
    int id = 0;
    std::string title;
    int state = 0;  // IPP job-state: 9 completed, 7 canceled, 8 aborted, 3 pending
  };
  // Every job of the queue, oldest first (completed ones included).
  std::vector<Job> jobs(const std::string& queue) const;

 private:
  void script(const std::string& command, const std::string& args = "") const;

  TempDir dir_;
};

struct SinkOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral
  // Send one status byte back after each this many bytes received (0: never).
  std::size_t statusEvery = 0;
  // Pause after each read, as a slow printer would.
  std::chrono::microseconds readPause{0};
  // Close the connection abruptly once this many bytes have arrived.
  std::size_t closeAfter = SIZE_MAX;
};

// A raw TCP printer on 127.0.0.x that records each connection's bytes.
class CaptureSink {
 public:
  explicit CaptureSink(SinkOptions options = {});
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::uint16_t port() const { return port_; }

  struct Connection {
    std::string bytes;
    bool endedCleanly = false;  // the sender closed; false: reset or cut
    std::string error;
  };
  // Connections that have ended, in the order they ended.
  std::vector<Connection> finished() const;
  // Waits until `n` connections have ended.
  bool waitFinished(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace rh::test
