#pragma once
// The cloud service's durable state: accounts, sessions, sign-in failures,
// printers and jobs, in one SQLite file or in PostgreSQL. Every change runs
// in one transaction; nothing about a user, a printer or a job lives in memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"

namespace rh::cloudsvc {

// How an operation that reached the database ended: done, or a refusal the
// client is told about. A failure of the database itself is the failure of
// the StoreResult, with its text.
enum class Outcome {
  done,
  emailTaken,
  unknownUser,
  unknownPrinter,
  noSuchRegistration,
  unknownJob,
  jobCompleted,     // the job was printed: nothing changes it any more
  jobBeingPrinted,  // handed out and not yet reported
  jobNotHandedOut,  // a failure report for a job that waits
  notAuthorized,    // no live session of the user the operation acts for
};
using StoreResult = Result<Outcome>;

struct User {
  std::int64_t id = 0;
  std::string email;  // trimmed, lower case
  std::string fullName;
  std::string role;
  std::string passwordHash;
};

struct PrinterRegistration {
  std::string clientId;
  std::string printerName;
  std::string printerType;
  std::string systemInfo;  // JSON text as received
  std::optional<std::int64_t> userId;
};

// Job states: waiting -> handed_out -> completed | failed; failed or
// waiting -> waiting again by a retry. A hand-out without a status in time
// becomes failed.
struct Job {
  std::int64_t id = 0;
  std::int64_t priority = 0;
  std::int64_t createdMs = 0;
  std::int64_t size = 0;
  std::string state;
  std::string errorMessage;
  std::string sourceApp;
  std::string data;  // filled by poll only
};

struct ThrottlePolicy {
  // Failures within the window before one e-mail from one client address is
  // slowed down; others who know the e-mail cannot lock its owner out.
  int emailFailures = 5;
  int emailCeiling = 100;    // the same for one e-mail from all addresses together
  int addressFailures = 20;  // the same for one client address (many users may share one)
  std::chrono::milliseconds window = std::chrono::minutes(15);
  std::chrono::milliseconds firstDelay = std::chrono::seconds(2);  // doubles with each further failure
  std::chrono::milliseconds maxDelay = std::chrono::minutes(15);
};

// How long a repeated upload still finds its first job; agents retry for a day.
inline constexpr std::int64_t kUploadMemoryMs = 3LL * 24 * 60 * 60 * 1000;

struct StoreOptions {
  std::chrono::milliseconds handOutTimeout = std::chrono::minutes(2);
  std::size_t maxJobsPerPoll = 100;
  // Small enough to reach an agent within its 10-second limit on a modest
  // link; one larger job still goes out alone.
  std::uint64_t maxBytesPerPoll = 4ull << 20;
  // Milliseconds since the Unix epoch; empty: the system clock (on PostgreSQL
  // the database's). Tests move time on.
  std::function<std::int64_t()> clock;
};

class CloudStore {
 public:
  // A PostgreSQL connection (a postgresql:// or postgres:// URI, or a libpq
  // "key=value" string) or else the path of an SQLite file, opened or
  // created, its schema brought to the current version.
  static Result<std::unique_ptr<CloudStore>> open(const std::string& db, StoreOptions options);
  static bool isPostgres(const std::string& db);

  virtual ~CloudStore() = default;
  CloudStore(const CloudStore&) = delete;
  CloudStore& operator=(const CloudStore&) = delete;

  std::int64_t nowMs() const { return options_.clock ? options_.clock() : systemNowMs(); }
  static std::int64_t systemNowMs();
  const StoreOptions& options() const { return options_; }

  // Calls `onJob` with a printer's code whenever a job for it may have become
  // waiting, through any store over the same database, this one included
  // (from a thread of the store's own). Only PostgreSQL has other instances
  // to hear from; SQLite's store does nothing here.
  virtual void watchJobs(std::function<void(const std::string& code)> onJob) = 0;

  // Accounts.
  virtual StoreResult createUser(const std::string& email, const std::string& fullName, const std::string& passwordHash,
                                 std::int64_t& id) = 0;
  virtual StoreResult findUser(const std::string& email, User& out) = 0;
  virtual Error createSession(std::int64_t userId, const std::string& tokenHash, std::int64_t expiresMs) = 0;
  virtual Error endSession(const std::string& tokenHash) = 0;

  // Access checks, each given the hash of the caller's bearer token (none
  // without one). Done when the token is a live session of the user, of the
  // printer's owner, or of the owner of the job's printer; a printer without
  // an owner, and an unknown printer or job, pass (the operation itself then
  // answers for them); an unknown user is unknownUser. Otherwise notAuthorized.
  virtual StoreResult authorizeUser(const std::optional<std::string>& tokenHash, std::int64_t userId) = 0;
  virtual StoreResult authorizePrinter(const std::optional<std::string>& tokenHash, const std::string& code) = 0;
  virtual StoreResult authorizeJob(const std::optional<std::string>& tokenHash, std::int64_t jobId) = 0;

  // Sign-in throttle, keyed by "email:..." and "addr:...". An attempt is
  // counted before the password is checked, so a burst of parallel attempts
  // cannot slip past the limit. Gives the time the keys are blocked until;
  // above 0: refused, nothing counted.
  virtual Result<std::int64_t> throttleAttempt(const std::vector<std::pair<std::string, int>>& keyLimits,
                                               const ThrottlePolicy& policy) = 0;
  // A sign-in succeeded: the e-mail's counts are cleared; the address's
  // attempt is taken back (other failures from there still count).
  virtual Error throttleSuccess(const std::vector<std::string>& emailKeys,
                                const std::optional<std::pair<std::string, int>>& address) = 0;

  // Printers.
  virtual StoreResult registerPrinter(const PrinterRegistration& reg, std::string& code) = 0;
  virtual StoreResult userPrinters(std::int64_t userId, std::map<std::string, std::string>& nameToCode) = 0;
  virtual StoreResult unlinkPrinter(const std::string& code, const std::string& clientId) = 0;

  // Jobs.
  // A non-empty `uploadId` seen before for this printer gives the first
  // job's ID and queues nothing.
  virtual StoreResult addJob(const std::string& code, std::int64_t priority, const std::string& sourceApp,
                             const std::string& data, std::int64_t& jobId, const std::string& uploadId = {}) = 0;
  // Hands out waiting jobs, highest priority then oldest first, and marks them
  // handed out in the same transaction.
  virtual StoreResult pollJobs(const std::string& code, std::vector<Job>& out) = 0;
  virtual StoreResult recordStatus(std::int64_t jobId, bool completed, const std::string& errorMessage) = 0;
  virtual StoreResult pendingJobs(const std::string& code, std::vector<Job>& out) = 0;
  virtual StoreResult retryJob(std::int64_t jobId) = 0;
  virtual StoreResult deleteJob(std::int64_t jobId) = 0;

 protected:
  explicit CloudStore(StoreOptions options) : options_(std::move(options)) {}
  std::string handOutExpiryMessage() const;

  StoreOptions options_;
};

}  // namespace rh::cloudsvc
