#pragma once
// The cloud service's durable state: accounts, sessions, sign-in failures,
// printers and jobs, in one SQLite file. Every change runs in one
// transaction; nothing about a user, a printer or a job lives in memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "sqlite_db.hpp"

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

struct StoreOptions {
  std::chrono::milliseconds handOutTimeout = std::chrono::minutes(2);
  std::size_t maxJobsPerPoll = 100;
  // Small enough to reach an agent within its 10-second limit on a modest
  // link; one larger job still goes out alone.
  std::uint64_t maxBytesPerPoll = 4ull << 20;
  // Milliseconds since the Unix epoch; empty: the system clock. Tests move time on.
  std::function<std::int64_t()> clock;
};

class CloudStore {
 public:
  // Opens or creates the file, sets WAL and full synchronous commits, and
  // brings the schema to the current version.
  static Result<std::unique_ptr<CloudStore>> open(const std::string& path, StoreOptions options);

  std::int64_t nowMs() const { return options_.clock ? options_.clock() : systemNowMs(); }
  static std::int64_t systemNowMs();
  const StoreOptions& options() const { return options_; }

  // Accounts.
  StoreResult createUser(const std::string& email, const std::string& fullName, const std::string& passwordHash,
                         std::int64_t& id);
  StoreResult findUser(const std::string& email, User& out);
  Error createSession(std::int64_t userId, const std::string& tokenHash, std::int64_t expiresMs);
  Error endSession(const std::string& tokenHash);

  // Access checks, each given the hash of the caller's bearer token (none
  // without one). Done when the token is a live session of the user, of the
  // printer's owner, or of the owner of the job's printer; a printer without
  // an owner, and an unknown printer or job, pass (the operation itself then
  // answers for them); an unknown user is unknownUser. Otherwise notAuthorized.
  StoreResult authorizeUser(const std::optional<std::string>& tokenHash, std::int64_t userId);
  StoreResult authorizePrinter(const std::optional<std::string>& tokenHash, const std::string& code);
  StoreResult authorizeJob(const std::optional<std::string>& tokenHash, std::int64_t jobId);

  // Sign-in throttle, keyed by "email:..." and "addr:...". An attempt is
  // counted before the password is checked, so a burst of parallel attempts
  // cannot slip past the limit. Gives the time the keys are blocked until;
  // above 0: refused, nothing counted.
  Result<std::int64_t> throttleAttempt(const std::vector<std::pair<std::string, int>>& keyLimits,
                                       const ThrottlePolicy& policy);
  // A sign-in succeeded: the e-mail's counts are cleared; the address's
  // attempt is taken back (other failures from there still count).
  Error throttleSuccess(const std::vector<std::string>& emailKeys,
                        const std::optional<std::pair<std::string, int>>& address);

  // Printers.
  StoreResult registerPrinter(const PrinterRegistration& reg, std::string& code);
  StoreResult userPrinters(std::int64_t userId, std::map<std::string, std::string>& nameToCode);
  StoreResult unlinkPrinter(const std::string& code, const std::string& clientId);

  // Jobs.
  // A non-empty `uploadId` seen before for this printer gives the first
  // job's ID and queues nothing.
  StoreResult addJob(const std::string& code, std::int64_t priority, const std::string& sourceApp,
                     const std::string& data, std::int64_t& jobId, const std::string& uploadId = {});
  // Hands out waiting jobs, highest priority then oldest first, and marks them
  // handed out in the same transaction.
  StoreResult pollJobs(const std::string& code, std::vector<Job>& out);
  StoreResult recordStatus(std::int64_t jobId, bool completed, const std::string& errorMessage);
  StoreResult pendingJobs(const std::string& code, std::vector<Job>& out);
  StoreResult retryJob(std::int64_t jobId);
  StoreResult deleteJob(std::int64_t jobId);

 private:
  explicit CloudStore(StoreOptions options) : options_(options) {}
  void migrate();
  void expireHandOuts(std::int64_t now);
  std::optional<std::int64_t> printerId(const std::string& code);
  Outcome ownerSession(const std::optional<std::string>& tokenHash, std::optional<std::int64_t> owner);
  template <class Fn>
  StoreResult run(Fn&& fn);

  StoreOptions options_;
  std::mutex mu_;  // guards db_: one transaction at a time on this connection
  Db db_;
};

}  // namespace rh::cloudsvc
