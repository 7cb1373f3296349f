/*
 * Implements the CloudStore operations on one SQLite file. open sets up the connection (busy
 * timeout, WAL, full sync, foreign keys), and migrate applies the pending schema entries. Every
 * public operation goes through run, which holds mu_, opens an immediate transaction, commits only
 * when the lambda returns Outcome::done, and turns SqlError into a failed result. Jobs move from
 * waiting to handed_out in pollJobs, to completed or failed in recordStatus or through the
 * hand-out timeout in expireHandOuts, and back to waiting in retryJob.
 */
#include "sqlite_store.hpp"

#include <algorithm>

#include "cloud_crypto.hpp"

namespace rh::cloudsvc {

namespace {

// Each entry moves the schema one version on; never edit a shipped entry.
const char* const kSqliteMigrations[] = {
    R"sql(
CREATE TABLE users(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  full_name TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'user',
  password_hash TEXT NOT NULL,
  created_ms INTEGER NOT NULL);
CREATE TABLE sessions(
  token_hash BLOB PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL);
CREATE INDEX sessions_expiry ON sessions(expires_ms);
CREATE TABLE sign_in_failures(
  key TEXT PRIMARY KEY,
  failures INTEGER NOT NULL,
  window_start_ms INTEGER NOT NULL,
  blocked_until_ms INTEGER NOT NULL);
CREATE TABLE printers(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL UNIQUE,
  client_id TEXT NOT NULL,
  printer_name TEXT NOT NULL,
  printer_type TEXT NOT NULL,
  system_info TEXT NOT NULL,
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  created_ms INTEGER NOT NULL,
  UNIQUE(client_id, printer_name));
CREATE INDEX printers_user ON printers(user_id);
CREATE TABLE jobs(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id INTEGER NOT NULL UNIQUE,
  printer_id INTEGER NOT NULL REFERENCES printers(id) ON DELETE CASCADE,
  state TEXT NOT NULL CHECK(state IN ('waiting', 'handed_out', 'completed', 'failed')),
  priority INTEGER NOT NULL,
  source_app TEXT NOT NULL,
  data BLOB NOT NULL,
  size INTEGER NOT NULL,
  error_message TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL,
  handed_out_ms INTEGER,
  finished_ms INTEGER);
CREATE INDEX jobs_queue ON jobs(printer_id, state, priority DESC, seq);
CREATE INDEX jobs_hand_outs ON jobs(state, handed_out_ms);
)sql",
    // An upload names itself so that a retry after a lost answer finds the
    // job of its first attempt instead of queuing the job twice.
    R"sql(
CREATE TABLE uploads(
  printer_id INTEGER NOT NULL REFERENCES printers(id) ON DELETE CASCADE,
  upload_id TEXT NOT NULL,
  job_id INTEGER NOT NULL,
  created_ms INTEGER NOT NULL,
  PRIMARY KEY(printer_id, upload_id));
CREATE INDEX uploads_age ON uploads(created_ms);
)sql",
};

// The columns that jobFromRow reads, in its order.
#define RH_JOB_COLUMNS "id, priority, created_ms, size, state, error_message, source_app"

// Reads by position, so every query it is used on must select RH_JOB_COLUMNS first and in that
// order; the job's data is not among them and is loaded separately.
Job jobFromRow(Stmt& s) {
  Job j;
  j.id = s.integer(0);
  j.priority = s.integer(1);
  j.createdMs = s.integer(2);
  j.size = s.integer(3);
  j.state = s.text(4);
  j.errorMessage = s.text(5);
  j.sourceApp = s.text(6);
  return j;
}

}  // namespace

Result<std::unique_ptr<CloudStore>> SqliteStore::open(const std::string& path, StoreOptions options) {
  // The store exists before the try, so a failure at any step returns the error and the unique_ptr
  // closes the connection.
  std::unique_ptr<SqliteStore> store(new SqliteStore(std::move(options)));
  try {
    store->db_.open(path);
    store->db_.exec("PRAGMA busy_timeout = 5000");
    {
      auto s = store->db_.prepare("PRAGMA journal_mode = WAL");
      if (!s.step() || s.text(0) != "wal") throw SqlError(0, "cannot switch " + path + " to WAL mode");
    }
    // foreign_keys is per connection, so it must be set on every open for the ON DELETE CASCADE
    // and SET NULL rules to act.
    store->db_.exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON");
    store->migrate();
  } catch (const SqlError& e) {
    return fail(e.what());
  }
  return std::unique_ptr<CloudStore>(std::move(store));
}

// user_version is the number of entries already applied, so it is also the index of the first
// pending one: with version 1 and two entries, only kSqliteMigrations[1] runs and the version
// becomes 2. Everything runs in one transaction, so a failing entry leaves the version unchanged.
void SqliteStore::migrate() {
  Transaction tx(db_);
  std::int64_t version = 0;
  {
    auto s = db_.prepare("PRAGMA user_version");
    if (s.step()) version = s.integer(0);
  }
  const auto latest = static_cast<std::int64_t>(std::size(kSqliteMigrations));
  if (version > latest)
    throw SqlError(0, "database schema version " + std::to_string(version) + " is newer than this program");
  for (auto v = version; v < latest; ++v) db_.exec(kSqliteMigrations[v]);
  // PRAGMA takes no parameters; the number is ours.
  db_.exec(("PRAGMA user_version = " + std::to_string(latest)).c_str());
  tx.commit();
}

// A refusal rolls back whatever the operation did before it found out.
template <class Fn>
StoreResult SqliteStore::run(Fn&& fn) {
  // One mutex over the single connection serializes all operations of this process; BEGIN
  // IMMEDIATE orders them against other processes.
  std::lock_guard lock(mu_);
  try {
    Transaction tx(db_);
    const Outcome outcome = fn();
    if (outcome == Outcome::done) tx.commit();
    return outcome;
  } catch (const SqlError& e) {
    // Only SqlError and bad_alloc become failed results; any other exception leaves run.
    return fail(e.what());
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

// ---- accounts ----

StoreResult SqliteStore::createUser(const std::string& email, const std::string& fullName,
                                    const std::string& passwordHash, std::int64_t& id) {
  return run([&]() -> Outcome {
    {
      auto s = db_.prepare("SELECT 1 FROM users WHERE email = ?");
      // Checked first so that a taken address yields emailTaken, not a UNIQUE constraint error.
      if (s.bind(email).step()) return Outcome::emailTaken;
    }
    for (;;) {
      // Ids are drawn at random until unused; under the write lock, no other writer can take the
      // id between this check and the insert.
      id = crypto::randomId();
      auto s = db_.prepare("SELECT 1 FROM users WHERE id = ?");
      if (!s.bind(id).step()) break;
    }
    db_.prepare("INSERT INTO users(id, email, full_name, password_hash, created_ms) VALUES(?, ?, ?, ?, ?)")
        .bind(id)
        .bind(email)
        .bind(fullName)
        .bind(passwordHash)
        .bind(nowMs())
        .run();
    return Outcome::done;
  });
}

StoreResult SqliteStore::findUser(const std::string& email, User& out) {
  return run([&]() -> Outcome {
    auto s = db_.prepare("SELECT id, email, full_name, role, password_hash FROM users WHERE email = ?");
    if (!s.bind(email).step()) return Outcome::unknownUser;
    out = User{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4)};
    return Outcome::done;
  });
}

Error SqliteStore::createSession(std::int64_t userId, const std::string& tokenHash, std::int64_t expiresMs) {
  return run([&]() -> Outcome {
           const auto now = nowMs();
           // Each new session sweeps out expired ones. Token hashes are stored and looked up as
           // blobs, and in SQLite a TEXT value never equals a BLOB, so every lookup must use
           // bindBlob too.
           db_.prepare("DELETE FROM sessions WHERE expires_ms < ?").bind(now).run();
           db_.prepare("INSERT INTO sessions(token_hash, user_id, created_ms, expires_ms) VALUES(?, ?, ?, ?)")
               .bindBlob(tokenHash)
               .bind(userId)
               .bind(now)
               .bind(expiresMs)
               .run();
           return Outcome::done;
         })
      .status();
}

Error SqliteStore::endSession(const std::string& tokenHash) {
  return run([&]() -> Outcome {
           db_.prepare("DELETE FROM sessions WHERE token_hash = ?").bindBlob(tokenHash).run();
           return Outcome::done;
         })
      .status();
}

// Without an owner anyone passes; with one, a token is required and must belong to an unexpired
// session of that user, with expires_ms equal to now still counting.
Outcome SqliteStore::ownerSession(const std::optional<std::string>& tokenHash, std::optional<std::int64_t> owner) {
  if (!owner) return Outcome::done;
  if (!tokenHash) return Outcome::notAuthorized;
  auto s = db_.prepare("SELECT 1 FROM sessions WHERE token_hash = ? AND user_id = ? AND expires_ms >= ?");
  return s.bindBlob(*tokenHash).bind(*owner).bind(nowMs()).step() ? Outcome::done : Outcome::notAuthorized;
}

StoreResult SqliteStore::authorizeUser(const std::optional<std::string>& tokenHash, std::int64_t userId) {
  return run([&] {
    auto s = db_.prepare("SELECT 1 FROM users WHERE id = ?");
    if (!s.bind(userId).step()) return Outcome::unknownUser;
    return ownerSession(tokenHash, userId);
  });
}

StoreResult SqliteStore::authorizePrinter(const std::optional<std::string>& tokenHash, const std::string& code) {
  return run([&] {
    auto s = db_.prepare("SELECT user_id FROM printers WHERE code = ?");
    // An unknown code passes here as well as an unowned printer; the operations that use the code
    // report unknownPrinter themselves.
    if (!s.bind(code).step() || s.isNull(0)) return Outcome::done;
    return ownerSession(tokenHash, s.integer(0));
  });
}

StoreResult SqliteStore::authorizeJob(const std::optional<std::string>& tokenHash, std::int64_t jobId) {
  return run([&] {
    // A job's owner is the owner of its printer.
    auto s = db_.prepare("SELECT p.user_id FROM jobs j JOIN printers p ON p.id = j.printer_id WHERE j.id = ?");
    if (!s.bind(jobId).step() || s.isNull(0)) return Outcome::done;
    return ownerSession(tokenHash, s.integer(0));
  });
}

// ---- sign-in throttle ----

Result<std::int64_t> SqliteStore::throttleAttempt(const std::vector<std::pair<std::string, int>>& keyLimits,
                                                  const ThrottlePolicy& policy) {
  std::int64_t blockedUntilMs = 0;
  const StoreResult r = run([&]() -> Outcome {
    const auto now = nowMs();
    for (const auto& [key, limit] : keyLimits) {
      auto s = db_.prepare("SELECT blocked_until_ms FROM sign_in_failures WHERE key = ?");
      // The first pass only reads: if any key is still blocked, the result is the latest block end
      // and nothing is written.
      if (s.bind(key).step() && s.integer(0) > now) blockedUntilMs = std::max(blockedUntilMs, s.integer(0));
    }
    if (blockedUntilMs > 0) return {};
    for (const auto& [key, limit] : keyLimits) {
      std::int64_t failures = 0, windowStart = now;
      {
        auto s = db_.prepare("SELECT failures, window_start_ms FROM sign_in_failures WHERE key = ?");
        // A row counts only while its window is open; an older one starts over at one failure with
        // its window beginning now.
        if (s.bind(key).step() && now - s.integer(1) < policy.window.count()) {
          failures = s.integer(0);
          windowStart = s.integer(1);
        }
      }
      ++failures;
      std::int64_t blockedUntil = 0;
      if (failures >= limit) {
        // Each failure past the limit doubles the wait, up to the cap.
        const auto extra = std::min<std::int64_t>(failures - limit, 30);
        const auto delay = std::min<std::int64_t>(policy.firstDelay.count() << extra, policy.maxDelay.count());
        blockedUntil = now + delay;
      }
      db_.prepare(
             "INSERT INTO sign_in_failures(key, failures, window_start_ms, blocked_until_ms) VALUES(?, ?, ?, ?) "
             "ON CONFLICT(key) DO UPDATE SET failures = excluded.failures, "
             "window_start_ms = excluded.window_start_ms, blocked_until_ms = excluded.blocked_until_ms")
          .bind(key)
          .bind(failures)
          .bind(windowStart)
          .bind(blockedUntil)
          .run();
    }
    // Rows whose window has passed and whose block has ended are dropped.
    db_.prepare("DELETE FROM sign_in_failures WHERE window_start_ms < ? AND blocked_until_ms < ?")
        .bind(now - policy.window.count())
        .bind(now)
        .run();
    return Outcome::done;
  });
  if (!r) return fail(r.error());
  // Zero means not blocked; otherwise the time at which the block ends.
  return blockedUntilMs;
}

Error SqliteStore::throttleSuccess(const std::vector<std::string>& emailKeys,
                                   const std::optional<std::pair<std::string, int>>& address) {
  return run([&]() -> Outcome {
           // A success forgets the email keys entirely but takes only one failure off the address.
           // With a limit of 5, a count of 6 becomes 5 and the block stays; a count of 5 becomes 4
           // and the block is lifted.
           for (const auto& key : emailKeys) db_.prepare("DELETE FROM sign_in_failures WHERE key = ?").bind(key).run();
           if (address) {
             db_.prepare(
                    "UPDATE sign_in_failures SET failures = failures - 1, "
                    "blocked_until_ms = CASE WHEN failures - 1 < ? THEN 0 ELSE blocked_until_ms END "
                    "WHERE key = ? AND failures > 0")
                 .bind(static_cast<std::int64_t>(address->second))
                 .bind(address->first)
                 .run();
           }
           return Outcome::done;
         })
      .status();
}

// ---- printers ----

StoreResult SqliteStore::registerPrinter(const PrinterRegistration& reg, std::string& code) {
  return run([&]() -> Outcome {
    if (reg.userId) {
      auto s = db_.prepare("SELECT 1 FROM users WHERE id = ?");
      // An unknown owner is refused before anything is written.
      if (!s.bind(*reg.userId).step()) return Outcome::unknownUser;
    }
    {
      auto s = db_.prepare("SELECT code FROM printers WHERE client_id = ? AND printer_name = ?");
      if (s.bind(reg.clientId).bind(reg.printerName).step())
        code = s.text(0);
      else
        code.clear();
    }
    if (!code.empty()) {
      // The same machine registering the same printer again keeps its code.
      auto s = db_.prepare(
          "UPDATE printers SET printer_type = ?, system_info = ?, user_id = COALESCE(?, user_id) WHERE code = ?");
      s.bind(reg.printerType).bind(reg.systemInfo);
      if (reg.userId)
        s.bind(*reg.userId);
      else
        s.bindNull();
      s.bind(code).run();
      return Outcome::done;
    }
    for (;;) {
      // Codes are drawn until unused, as with ids.
      code = crypto::newPrinterCode();
      auto s = db_.prepare("SELECT 1 FROM printers WHERE code = ?");
      if (!s.bind(code).step()) break;
    }
    auto s = db_.prepare(
        "INSERT INTO printers(code, client_id, printer_name, printer_type, system_info, user_id, created_ms) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)");
    s.bind(code).bind(reg.clientId).bind(reg.printerName).bind(reg.printerType).bind(reg.systemInfo);
    if (reg.userId)
      s.bind(*reg.userId);
    else
      s.bindNull();
    s.bind(nowMs()).run();
    return Outcome::done;
  });
}

StoreResult SqliteStore::userPrinters(std::int64_t userId, std::map<std::string, std::string>& nameToCode) {
  return run([&]() -> Outcome {
    {
      auto s = db_.prepare("SELECT 1 FROM users WHERE id = ?");
      if (!s.bind(userId).step()) return Outcome::unknownUser;
    }
    // Oldest first, so that of two printers with one name the newest wins.
    auto s = db_.prepare("SELECT printer_name, code FROM printers WHERE user_id = ? ORDER BY id");
    s.bind(userId);
    while (s.step()) nameToCode[s.text(0)] = s.text(1);
    return Outcome::done;
  });
}

StoreResult SqliteStore::unlinkPrinter(const std::string& code, const std::string& clientId) {
  return run([&]() -> Outcome {
    // The code and the client must both match, so another machine cannot unlink a printer it does
    // not hold. The foreign keys delete the printer's jobs and uploads with it.
    db_.prepare("DELETE FROM printers WHERE code = ? AND client_id = ?").bind(code).bind(clientId).run();
    if (db_.changes() == 0) return Outcome::noSuchRegistration;
    return Outcome::done;
  });
}

// ---- jobs ----

std::optional<std::int64_t> SqliteStore::printerId(const std::string& code) {
  auto s = db_.prepare("SELECT id FROM printers WHERE code = ?");
  if (!s.bind(code).step()) return std::nullopt;
  return s.integer(0);
}

// A hand-out older than the timeout is marked failed. With a timeout of 60000 ms at now = 100000,
// a job handed out at 40000 or earlier fails.
void SqliteStore::expireHandOuts(std::int64_t now) {
  const std::string message = handOutExpiryMessage();
  db_.prepare(
         "UPDATE jobs SET state = 'failed', error_message = ?, finished_ms = ? "
         "WHERE state = 'handed_out' AND handed_out_ms <= ?")
      .bind(message)
      .bind(now)
      .bind(now - options_.handOutTimeout.count())
      .run();
}

StoreResult SqliteStore::addJob(const std::string& code, std::int64_t priority, const std::string& sourceApp,
                                const std::string& data, std::int64_t& jobId, const std::string& uploadId) {
  return run([&]() -> Outcome {
    const auto printer = printerId(code);
    if (!printer) return Outcome::unknownPrinter;
    const auto now = nowMs();
    if (!uploadId.empty()) {
      // Upload records older than kUploadMemoryMs are pruned first, so only a retry within that
      // time finds its earlier job. An empty upload id turns this off.
      db_.prepare("DELETE FROM uploads WHERE created_ms < ?").bind(now - kUploadMemoryMs).run();
      auto seen = db_.prepare("SELECT job_id FROM uploads WHERE printer_id = ? AND upload_id = ?");
      if (seen.bind(*printer).bind(uploadId).step()) {
        jobId = seen.integer(0);
        return Outcome::done;
      }
    }
    for (;;) {
      jobId = crypto::randomId();
      auto s = db_.prepare("SELECT 1 FROM jobs WHERE id = ?");
      if (!s.bind(jobId).step()) break;
    }
    db_.prepare(
           "INSERT INTO jobs(id, printer_id, state, priority, source_app, data, size, created_ms) "
           "VALUES(?, ?, 'waiting', ?, ?, ?, ?, ?)")
        .bind(jobId)
        .bind(*printer)
        .bind(priority)
        .bind(sourceApp)
        .bindBlob(data)
        .bind(static_cast<std::int64_t>(data.size()))
        .bind(now)
        .run();
    if (!uploadId.empty())
      db_.prepare("INSERT INTO uploads(printer_id, upload_id, job_id, created_ms) VALUES(?, ?, ?, ?)")
          .bind(*printer)
          .bind(uploadId)
          .bind(jobId)
          .bind(now)
          .run();
    return Outcome::done;
  });
}

StoreResult SqliteStore::pollJobs(const std::string& code, std::vector<Job>& out) {
  return run([&]() -> Outcome {
    out.clear();
    const auto now = nowMs();
    expireHandOuts(now);
    const auto printer = printerId(code);
    if (!printer) return Outcome::unknownPrinter;
    {
      auto s = db_.prepare("SELECT " RH_JOB_COLUMNS
                           " FROM jobs "
                           "WHERE printer_id = ? AND state = 'waiting' ORDER BY priority DESC, seq LIMIT ?");
      // Waiting jobs are taken by priority, then in upload order (seq), at most maxJobsPerPoll of
      // them.
      s.bind(*printer).bind(static_cast<std::int64_t>(options_.maxJobsPerPoll));
      std::uint64_t bytes = 0;
      while (s.step()) {
        Job j = jobFromRow(s);
        const auto size = static_cast<std::uint64_t>(j.size);
        // The first job is always taken, whatever its size, so one large job cannot stall the
        // queue. With a budget of 10 MB and jobs of 4, 5 and 3 MB, the first two are taken (9 MB)
        // and the 3 MB job would make 12, so the loop stops there.
        if (!out.empty() && bytes + size > options_.maxBytesPerPoll) break;
        bytes += size;
        j.state = "handed_out";
        out.push_back(std::move(j));
      }
    }
    // The data is read one job at a time, only for the jobs that fit the budget, after the listing
    // statement has been reset.
    for (auto& j : out) {
      {
        auto s = db_.prepare("SELECT data FROM jobs WHERE id = ?");
        if (s.bind(j.id).step()) j.data = s.blob(0);
      }
      db_.prepare("UPDATE jobs SET state = 'handed_out', handed_out_ms = ? WHERE id = ? AND state = 'waiting'")
          .bind(now)
          .bind(j.id)
          .run();
    }
    return Outcome::done;
  });
}

StoreResult SqliteStore::recordStatus(std::int64_t jobId, bool completed, const std::string& errorMessage) {
  return run([&]() -> Outcome {
    // The current state decides the answer; each refusal leaves the job untouched.
    std::string state;
    {
      auto s = db_.prepare("SELECT state FROM jobs WHERE id = ?");
      if (!s.bind(jobId).step()) return Outcome::unknownJob;
      state = s.text(0);
    }
    if (state == "completed") return Outcome::jobCompleted;
    // A failure report counts only for the hand-out it answers (or one that
    // already timed out); a waiting job was retried meanwhile. A completion
    // always counts: the job was printed, and must never print again.
    if (!completed && state == "waiting") return Outcome::jobNotHandedOut;
    if (completed) {
      // Completion drops the job's data to free space; an empty blob keeps the NOT NULL column
      // valid.
      db_.prepare("UPDATE jobs SET state = 'completed', error_message = '', data = x'', finished_ms = ? WHERE id = ?")
          .bind(nowMs())
          .bind(jobId)
          .run();
    } else {
      db_.prepare("UPDATE jobs SET state = 'failed', error_message = ?, finished_ms = ? WHERE id = ?")
          .bind(errorMessage.empty() ? std::string("Printing failed") : errorMessage)
          .bind(nowMs())
          .bind(jobId)
          .run();
    }
    return Outcome::done;
  });
}

StoreResult SqliteStore::pendingJobs(const std::string& code, std::vector<Job>& out) {
  return run([&]() -> Outcome {
    out.clear();
    // Hand-outs are expired first, so timed-out ones show as failed; every job that is not
    // completed is listed in upload order.
    expireHandOuts(nowMs());
    const auto printer = printerId(code);
    if (!printer) return Outcome::unknownPrinter;
    auto s =
        db_.prepare("SELECT " RH_JOB_COLUMNS " FROM jobs WHERE printer_id = ? AND state != 'completed' ORDER BY seq");
    s.bind(*printer);
    while (s.step()) out.push_back(jobFromRow(s));
    return Outcome::done;
  });
}

StoreResult SqliteStore::retryJob(std::int64_t jobId) {
  return run([&]() -> Outcome {
    // Hand-outs are expired first, so a timed-out one is failed and can be retried; only failed
    // and waiting jobs reach the update.
    expireHandOuts(nowMs());
    std::string state;
    {
      auto s = db_.prepare("SELECT state FROM jobs WHERE id = ?");
      if (!s.bind(jobId).step()) return Outcome::unknownJob;
      state = s.text(0);
    }
    if (state == "completed") return Outcome::jobCompleted;
    if (state == "handed_out") return Outcome::jobBeingPrinted;
    db_.prepare(
           "UPDATE jobs SET state = 'waiting', error_message = '', handed_out_ms = NULL, finished_ms = NULL "
           "WHERE id = ?")
        .bind(jobId)
        .run();
    return Outcome::done;
  });
}

StoreResult SqliteStore::deleteJob(std::int64_t jobId) {
  return run([&]() -> Outcome {
    // A job is deleted whatever its state; no row removed means no such job.
    db_.prepare("DELETE FROM jobs WHERE id = ?").bind(jobId).run();
    if (db_.changes() == 0) return Outcome::unknownJob;
    return Outcome::done;
  });
}

}  // namespace rh::cloudsvc
