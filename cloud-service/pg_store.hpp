#pragma once
// The store in PostgreSQL, for one or several service instances over one
// database: a small pool of connections, one READ COMMITTED transaction per
// operation, row locks and conditional updates where SQLite had its one
// write lock.
#include <atomic>
#include <thread>

#include "cloud_store.hpp"
#include "pg_db.hpp"

namespace rh::cloudsvc {

class PgStore final : public CloudStore {
 public:
  // Connects, and brings the schema to the current version (under an
  // advisory lock, so instances starting together take turns).
  static Result<std::unique_ptr<CloudStore>> open(const std::string& conninfo, StoreOptions options);
  ~PgStore() override;

  // A LISTEN connection on a thread of the store's own, reconnecting after
  // a lost connection; notifications sent meanwhile are missed.
  void watchJobs(std::function<void(const std::string& code)> onJob) override;

  StoreResult createUser(const std::string& email, const std::string& fullName, const std::string& passwordHash,
                         std::int64_t& id) override;
  StoreResult findUser(const std::string& email, User& out) override;
  Error createSession(std::int64_t userId, const std::string& tokenHash, std::int64_t expiresMs) override;
  Error endSession(const std::string& tokenHash) override;
  StoreResult authorizeUser(const std::optional<std::string>& tokenHash, std::int64_t userId) override;
  StoreResult authorizePrinter(const std::optional<std::string>& tokenHash, const std::string& code) override;
  StoreResult authorizeJob(const std::optional<std::string>& tokenHash, std::int64_t jobId) override;
  Result<std::int64_t> throttleAttempt(const std::vector<std::pair<std::string, int>>& keyLimits,
                                       const ThrottlePolicy& policy) override;
  Error throttleSuccess(const std::vector<std::string>& emailKeys,
                        const std::optional<std::pair<std::string, int>>& address) override;
  StoreResult registerPrinter(const PrinterRegistration& reg, std::string& code) override;
  StoreResult userPrinters(std::int64_t userId, std::map<std::string, std::string>& nameToCode) override;
  StoreResult unlinkPrinter(const std::string& code, const std::string& clientId) override;
  StoreResult addJob(const std::string& code, std::int64_t priority, const std::string& sourceApp,
                     const std::string& data, std::int64_t& jobId, const std::string& uploadId) override;
  StoreResult pollJobs(const std::string& code, std::vector<Job>& out) override;
  StoreResult recordStatus(std::int64_t jobId, bool completed, const std::string& errorMessage) override;
  StoreResult pendingJobs(const std::string& code, std::vector<Job>& out) override;
  StoreResult retryJob(std::int64_t jobId) override;
  StoreResult deleteJob(std::int64_t jobId) override;

 private:
  PgStore(const std::string& conninfo, StoreOptions options);
  void migrate();
  void listen();
  // The injected clock's time, or none: the database's now().
  std::optional<std::int64_t> clock() const;
  void expireHandOuts(PgConn& c);
  std::optional<std::int64_t> printerId(PgConn& c, const std::string& code);
  Outcome ownerSession(PgConn& c, const std::optional<std::string>& tokenHash, std::optional<std::int64_t> owner);
  template <class Fn>
  StoreResult run(Fn&& fn);

  PgPool pool_;
  std::mutex watchMu_;
  std::vector<std::function<void(const std::string&)>> watchers_;
  std::thread listener_;
  int wake_[2] = {-1, -1};  // a pipe that ends the listener's wait
  std::atomic<bool> stopping_{false};
};

}  // namespace rh::cloudsvc
