#include "cloud/cloud_polling.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/timestamp.hpp"
#include "codec/url.hpp"
#include "log/log.hpp"
#include "printing/spooler.hpp"

namespace rh::cloud {
namespace {

// "500ms", "15s", "1.5s"
std::string shortDuration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (const auto frac = ms % 1000) {
    std::string f = std::to_string(1000 + frac).substr(1);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

class SystemPollClock final : public PollClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool sleep(std::stop_token token, std::chrono::milliseconds d) override { return tasks::sleepFor(token, d); }
};

}  // namespace

std::optional<PollResponse> decodePollResponse(std::string body) {
  auto decoded = json::decodeFirst(body);
  if (!decoded) return std::nullopt;
  body.clear();
  const json::Map& doc = *decoded;
  PollResponse r;
  json::FieldReader f(doc);
  f.read("success", r.Success);
  f.read("count", r.Count);
  // Read leniently: an odd value from some service must not cost the jobs.
  if (const json::Map* held = f.find("long_poll"); held && held->is_boolean()) r.LongPoll = held->get<bool>();
  if (const json::Map* jobs = f.find("jobs"); jobs && !jobs->is_null()) {
    if (!jobs->is_array()) return std::nullopt;
    for (auto& item : const_cast<json::Map&>(*jobs)) {
      CloudJob job;
      if (!item.is_null()) {
        if (!item.is_object()) return std::nullopt;
        json::FieldReader j(item);
        j.read("job_id", job.JobID);
        j.take("raw_data", job.RawData);  // the job's bytes are not copied
        j.read("priority", job.Priority);
        j.read("created_at", job.CreatedAt);
        if (!j.ok()) return std::nullopt;
      }
      r.Jobs.push_back(std::move(job));
    }
  }
  if (!f.ok()) return std::nullopt;
  return r;
}

Result<std::string> base64Decode(std::string text) {
  const auto size = base64::decodeStrictInPlace(text.data(), text.size());
  if (!size) return fail("illegal base64 data");
  text.resize(*size);
  return text;
}

PollClock& systemPollClock() {
  static SystemPollClock clock;
  return clock;
}

CloudPoller::CloudPoller(CloudConfigStore& store, HttpClient& client, AppState& state, PollClock& clock)
    : store_(store), client_(client), state_(state), clock_(clock) {}

CloudPoller::~CloudPoller() { tasks_.stop(std::chrono::hours(24)); }

bool CloudPoller::start() {
  std::lock_guard lock(startMu_);
  if (started_) return false;
  started_ = tasks_.spawn([this](std::stop_token token) { cloudPollingLoop(token); });
  return started_;
}

bool CloudPoller::stop(std::chrono::milliseconds deadline) { return tasks_.stop(deadline); }

void CloudPoller::cloudPollingLoop(std::stop_token token) {
  log::cloud("Starting cloud polling loop...");
  std::optional<PollClock::TimePoint> lastJobTime;  // none: this loop has not seen a job
  while (!token.stop_requested()) {
    // The round's own copy: registrations may change the table meanwhile.
    const std::map<std::string, std::string> printers =
        store_.shouldPoll() ? store_.printerTable() : std::map<std::string, std::string>{};
    if (printers.empty()) {
      if (!pause(token, CloudPollIntervalSlow)) return;
      continue;
    }

    bool hadJobs = false;
    bool held = false;
    std::int64_t total = 0;
    std::size_t left = printers.size();
    for (const auto& [printerName, printerCode] : printers) {
      if (token.stop_requested()) return;
      // Polls run one after another, so only the round's last may wait:
      // a held poll before it would keep the next printer's jobs waiting.
      const auto outcome = pollAndProcessJobs(printerName, printerCode, --left == 0 ? kPollWaitSeconds : 0);
      held = outcome.longPoll;
      if (outcome.count > 0) {
        lastJobTime = clock_.now();
        hadJobs = true;
        total += outcome.count;
      }
    }
    // The service held that poll until a job came or the wait ran out: the
    // next round follows at once, and the wait is the pause.
    if (held) {
      sendDueReports();
      continue;
    }

    const bool fast = hadJobs || (lastJobTime && clock_.now() - *lastJobTime < BurstModeDuration);
    const auto pollInterval = fast ? CloudPollIntervalBurst : CloudPollIntervalSlow;
    if (fast && hadJobs) {
      log::cloud("🚀 BURST MODE: " + std::to_string(total) + " jobs, polling every " + shortDuration(pollInterval));
    }
    if (!pause(token, pollInterval)) return;
  }
}

std::int64_t CloudPoller::pollAndProcessJobs(const std::string& printerName, const std::string& printerCode) {
  return pollAndProcessJobs(printerName, printerCode, 0).count;
}

CloudPoller::PollOutcome CloudPoller::pollAndProcessJobs(const std::string& printerName, const std::string& printerCode,
                                                         int waitSeconds) {
  const std::string base = store_.read([](const CloudConfig& c) { return c.CloudURL; });
  std::string target = base + "/poll.php?printer_code=" + url::queryEscape(printerCode);
  if (waitSeconds > 0) target += "&wait=" + std::to_string(waitSeconds);
  auto res = client_.get(target);
  if (!res || res->status != 200) return {};
  auto reply = decodePollResponse(std::move(res->body));
  if (!reply || !reply->Success) return {};
  // Only a poll that asked to wait could have been held.
  const bool held = waitSeconds > 0 && reply->LongPoll;
  if (reply->Count == 0) return {0, held};
  // Every job in the list is handled, whatever "count" says; "count" is
  // what the round goes by.
  for (auto& job : reply->Jobs) processCloudJob(printerName, std::move(job));
  return {reply->Count, held};
}

void CloudPoller::processCloudJob(const std::string& printerName, CloudJob job) {
  auto data = base64Decode(std::move(job.RawData));
  if (!data) return report(job.JobID, "failed", "Invalid base64 data");
  // Paused: the job is dropped here and the cloud is not told.
  if (state_.paused()) return;
  if (Error err = printRaw(printerName, *data)) return report(job.JobID, "failed", *err);
  state_.recordPrint(nowLocal());
  report(job.JobID, "completed", "");
}

Error CloudPoller::reportJobStatus(const std::string& jobID, const std::string& status,
                                   const std::string& errorMessage) {
  const std::string base = store_.read([](const CloudConfig& c) { return c.CloudURL; });
  const json::Map body{{"error_message", errorMessage}, {"job_id", jobID}, {"status", status}};
  auto res = client_.post(base + "/status.php", "application/json", json::encode(body));
  if (!res) return res.status();
  if (res->status >= 500) return "status " + std::to_string(res->status);
  return std::nullopt;
}

void CloudPoller::report(const std::string& jobID, const std::string& status, const std::string& errorMessage) {
  if (!reportJobStatus(jobID, status, errorMessage)) return;
  // A lost "completed" would show the job failed in the cloud and invite a
  // second print; the cloud takes a repeated report, so it is sent again.
  std::lock_guard lock(retryMu_);
  retries_.push_back({jobID, status, errorMessage, 0, clock_.now() + kReportRetryDelays[0]});
}

void CloudPoller::sendDueReports() {
  for (;;) {
    PendingReport r;
    {
      std::lock_guard lock(retryMu_);
      const auto now = clock_.now();
      const auto it =
          std::find_if(retries_.begin(), retries_.end(), [&](const PendingReport& p) { return p.due <= now; });
      if (it == retries_.end()) return;
      r = std::move(*it);
      retries_.erase(it);
    }
    const Error err = reportJobStatus(r.jobID, r.status, r.errorMessage);
    if (!err) continue;
    if (++r.retries >= std::size(kReportRetryDelays)) {
      log::cloud("Gave up reporting job " + r.jobID + " as " + r.status + " after " + std::to_string(r.retries + 1) +
                 " attempts: " + *err);
      continue;
    }
    std::lock_guard lock(retryMu_);
    r.due = clock_.now() + kReportRetryDelays[r.retries];
    retries_.push_back(std::move(r));
  }
}

bool CloudPoller::pause(std::stop_token token, std::chrono::milliseconds d) {
  const auto wake = clock_.now() + d;
  for (;;) {
    sendDueReports();
    const auto now = clock_.now();
    if (now >= wake) return true;
    auto until = wake;
    {
      std::lock_guard lock(retryMu_);
      for (const auto& r : retries_) until = std::min(until, r.due);
    }
    const auto step = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now), std::chrono::milliseconds(1));
    if (!clock_.sleep(token, step)) return false;
  }
}

CloudPoller& cloudPoller() {
  // Left alive at exit: the loop may still be inside a request then.
  static CloudPoller* poller = new CloudPoller(cloudConfig(), cloudClient(), appState);
  return *poller;
}

}  // namespace rh::cloud
