#pragma once
// Raw TCP printing (the "port 9100" protocol): the job's bytes on the wire,
// unchanged.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "codec/error.hpp"
#include "tasks/task_group.hpp"

namespace rh {

// Sends raw jobs on one long-lived I/O thread that every caller shares; a
// caller blocks until its own job has ended.
//
// `address` is "host" or "host:port"; ":9100" is appended when it holds no
// colon. Resolution and connect share one limit (5 seconds). The whole job
// goes out in one write, with no deadline of its own. The sending side is
// then shut and the connection closed once the printer has acknowledged
// every byte and ended its side, taking whatever it sends back meanwhile.
// A printer that resets or closes before it acknowledged the whole job, or
// that resets within the settle time after, or that takes nothing for the
// stall limit, fails the job with a text
// naming what happened and how many bytes it took. Other failures name the
// operation, the address and the reason, e.g.
// "dial tcp 127.0.0.1:9: connect: connection refused".
class NetworkPrinter {
 public:
  struct Limits {
    std::chrono::milliseconds dial{5000};
    // How long the wait for the printer to take the tail and answer the end
    // of the job may go without progress.
    std::chrono::milliseconds drainStall{10000};
    // Once every byte is acknowledged, how long the printer has to reset or
    // close (a program that drops what its kernel took) before the job
    // counts as printed although the printer keeps the connection open.
    std::chrono::milliseconds settle{1000};
  };

  explicit NetworkPrinter(Limits limits);
  NetworkPrinter() : NetworkPrinter(Limits{}) {}
  // Stops as stop() does, without a deadline.
  ~NetworkPrinter();
  NetworkPrinter(const NetworkPrinter&) = delete;
  NetworkPrinter& operator=(const NetworkPrinter&) = delete;

  Error print(std::string address, std::string_view rawData);

  // Ends the jobs in flight with an error, refuses new ones, and waits for
  // the I/O thread to end, at most `deadline`. True when it ended.
  bool stop(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with the I/O thread
  tasks::TaskGroup tasks_;      // owns the I/O thread; destroyed first
};

// One job through the process's NetworkPrinter, started on first use.
Error printNetwork(std::string address, std::string_view rawData);

}  // namespace rh
