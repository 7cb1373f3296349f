/*
 * Declares SqliteStore, the CloudStore kept in one SQLite database file. The private constructor
 * means the static open factory is the only way to build one, and it hands the store back as a
 * std::unique_ptr<CloudStore>. The overrides cover users, sessions, authorization, throttling,
 * printers and jobs. All of them sit over a single Db handle, db_, which mu_ guards. The private
 * helpers migrate, expireHandOuts, printerId, ownerSession and the run template are declared here
 * for the implementation.
 */
#pragma once
// The store in one SQLite file: one connection, one transaction at a time
// under the write lock (BEGIN IMMEDIATE).
#include <mutex>

#include "cloud_store.hpp"
#include "sqlite_db.hpp"

namespace rh::cloudsvc {

class SqliteStore final : public CloudStore {
 public:
  // Opens or creates the file, sets WAL and full synchronous commits, and
  // brings the schema to the current version.
  static Result<std::unique_ptr<CloudStore>> open(const std::string& path, StoreOptions options);

  // An empty override: this store drops the callback and never calls it, so watchers get no job
  // notices from it.
  void watchJobs(std::function<void(const std::string& code)>) override {}

  // id is a non-const reference that the call fills in.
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
  // Explicit and private: a SqliteStore comes only from open or from its own members.
  explicit SqliteStore(StoreOptions options) : CloudStore(std::move(options)) {}
  void migrate();
  void expireHandOuts(std::int64_t now);
  std::optional<std::int64_t> printerId(const std::string& code);
  Outcome ownerSession(const std::optional<std::string>& tokenHash, std::optional<std::int64_t> owner);
  template <class Fn>
  StoreResult run(Fn&& fn);

  std::mutex mu_;  // guards db_: one transaction at a time on this connection
  // The single connection: touch it only while holding mu_.
  Db db_;
};

}  // namespace rh::cloudsvc
