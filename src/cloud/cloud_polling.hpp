#pragma once
// The cloud link's receiving side: a background loop that asks the cloud,
// printer by printer, for waiting jobs, prints them through the spooler and
// reports each outcome. It polls every 500 ms while jobs arrive and for 30 s
// after the last one, every 15 s otherwise.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cloud/cloud_config.hpp"
#include "cloud/http_client.hpp"
#include "codec/error.hpp"
#include "state/app_state.hpp"
#include "tasks/task_group.hpp"

namespace rh::cloud {

inline constexpr std::chrono::milliseconds CloudPollIntervalBurst{500};
inline constexpr std::chrono::milliseconds CloudPollIntervalSlow{15000};
inline constexpr std::chrono::milliseconds BurstModeDuration{30000};
// How long the loop asks a service that holds polls to wait for a job; well
// inside the cloud client's 10-second limit.
inline constexpr int kPollWaitSeconds = 8;

// A failed status report is sent again after these pauses, then given up.
// clang-format off
inline constexpr std::chrono::milliseconds kReportRetryDelays[] = {
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20), std::chrono::seconds(25)};

struct CloudJob {
  std::string JobID;
  std::string RawData;  // base64
  std::int64_t Priority = 0;
  std::string CreatedAt;
};
// clang-format on

struct PollResponse {
  bool Success = false;
  std::vector<CloudJob> Jobs;
  std::int64_t Count = 0;
  // "long_poll": the service holds polls that name a wait. A service without
  // it leaves the member out.
  bool LongPoll = false;
};

// A poll reply as the cloud sent it; nothing when it does not decode.
std::optional<PollResponse> decodePollResponse(std::string body);

// Standard base64 with padding; decodes over the text it is given.
Result<std::string> base64Decode(std::string text);

// Where the loop takes its time and its pauses, so tests can run its
// schedule without waiting it out.
class PollClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~PollClock() = default;
  virtual TimePoint now() = 0;
  // Returns false when `token` asked to stop.
  virtual bool sleep(std::stop_token token, std::chrono::milliseconds d) = 0;
};

PollClock& systemPollClock();

class CloudPoller {
 public:
  CloudPoller(CloudConfigStore& store, HttpClient& client, AppState& state, PollClock& clock = systemPollClock());
  // Stops the loop and waits for it.
  ~CloudPoller();
  CloudPoller(const CloudPoller&) = delete;
  CloudPoller& operator=(const CloudPoller&) = delete;

  // Makes sure the loop runs: starts it unless it was started before. Returns
  // true when this call started it. Safe from any thread.
  bool start();
  // Ends the loop for good, waiting at most `deadline`; true when it ended.
  bool stop(std::chrono::milliseconds deadline);
  // Loops running: 0 or 1.
  std::size_t running() const { return tasks_.running(); }

  // One poll for one printer: prints its jobs and reports them; returns the
  // reply's "count", or 0 when the poll failed.
  std::int64_t pollAndProcessJobs(const std::string& printerName, const std::string& printerCode);
  struct PollOutcome {
    std::int64_t count = 0;
    bool longPoll = false;  // the service holds polls: the next may follow at once
  };
  // The same, asking the service to hold the poll up to `waitSeconds` (0: no
  // wait) until a job arrives.
  PollOutcome pollAndProcessJobs(const std::string& printerName, const std::string& printerCode, int waitSeconds);
  // Prints one job (unless paused) and reports its outcome.
  void processCloudJob(const std::string& printerName, CloudJob job);
  // Sends one status report. Fails when the report did not arrive (transport
  // failure or a 5xx answer): worth sending again.
  Error reportJobStatus(const std::string& jobID, const std::string& status, const std::string& errorMessage);

 private:
  struct PendingReport {
    std::string jobID, status, errorMessage;
    std::size_t retries = 0;  // sent again so far
    PollClock::TimePoint due;
  };

  void cloudPollingLoop(std::stop_token token);
  // Reports, and keeps a failed report for sending again.
  void report(const std::string& jobID, const std::string& status, const std::string& errorMessage);
  void sendDueReports();
  // Sleeps `d`, sending the reports that fall due meanwhile.
  bool pause(std::stop_token token, std::chrono::milliseconds d);

  CloudConfigStore& store_;
  HttpClient& client_;
  AppState& state_;
  PollClock& clock_;

  std::mutex retryMu_;  // guards retries_; never held across a request
  std::vector<PendingReport> retries_;

  std::mutex startMu_;  // guards started_
  bool started_ = false;

  tasks::TaskGroup tasks_;  // last: the loop ends before the members it uses go
};

// The process's poller: the process-wide configuration, the cloud client and
// the run state. Never destroyed; stop() ends its loop.
CloudPoller& cloudPoller();

}  // namespace rh::cloud
