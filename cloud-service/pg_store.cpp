/*
 * Stores users, sessions, sign-in throttling, printers and jobs in PostgreSQL. open migrates the
 * schema under an advisory lock. Every operation runs its lambda through run, which takes a pooled
 * connection, wraps the lambda in a transaction, commits only on Outcome::done, and reruns it
 * after a deadlock or serialization failure. Times come from rh_now_ms: the configured clock when
 * one is set, otherwise the database's now. New and retried jobs publish their printer code on
 * rh_jobs, and a listener thread passes each received code to every watcher.
 */
#include "pg_store.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "cloud_crypto.hpp"

namespace rh::cloudsvc {

namespace {

// Each entry moves the schema one version on; never edit a shipped entry.
// Times are milliseconds since the Unix epoch, as in the SQLite file.
const char* const kPgMigrations[] = {
    R"sql(
CREATE FUNCTION rh_now_ms(given bigint) RETURNS bigint LANGUAGE sql STABLE AS
  $$ SELECT COALESCE(given, (extract(epoch FROM now()) * 1000)::bigint) $$;
CREATE TABLE users(
  id bigint PRIMARY KEY,
  email text NOT NULL UNIQUE,
  full_name text NOT NULL,
  role text NOT NULL DEFAULT 'user',
  password_hash text NOT NULL,
  created_ms bigint NOT NULL);
CREATE TABLE sessions(
  token_hash bytea PRIMARY KEY,
  user_id bigint NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_ms bigint NOT NULL,
  expires_ms bigint NOT NULL);
CREATE INDEX sessions_expiry ON sessions(expires_ms);
CREATE TABLE sign_in_failures(
  key text PRIMARY KEY,
  failures bigint NOT NULL,
  window_start_ms bigint NOT NULL,
  blocked_until_ms bigint NOT NULL);
CREATE TABLE printers(
  id bigserial PRIMARY KEY,
  code text NOT NULL UNIQUE,
  client_id text NOT NULL,
  printer_name text NOT NULL,
  printer_type text NOT NULL,
  system_info text NOT NULL,
  user_id bigint REFERENCES users(id) ON DELETE SET NULL,
  created_ms bigint NOT NULL,
  UNIQUE(client_id, printer_name));
CREATE INDEX printers_user ON printers(user_id);
CREATE TABLE jobs(
  seq bigserial PRIMARY KEY,
  id bigint NOT NULL UNIQUE,
  printer_id bigint NOT NULL REFERENCES printers(id) ON DELETE CASCADE,
  state text NOT NULL CHECK(state IN ('waiting', 'handed_out', 'completed', 'failed')),
  priority bigint NOT NULL,
  source_app text NOT NULL,
  data bytea NOT NULL,
  size bigint NOT NULL,
  error_message text NOT NULL DEFAULT '',
  created_ms bigint NOT NULL,
  handed_out_ms bigint,
  finished_ms bigint);
CREATE INDEX jobs_queue ON jobs(printer_id, state, priority DESC, seq);
CREATE INDEX jobs_hand_outs ON jobs(state, handed_out_ms);
CREATE TABLE uploads(
  printer_id bigint NOT NULL REFERENCES printers(id) ON DELETE CASCADE,
  upload_id text NOT NULL,
  job_id bigint NOT NULL,
  created_ms bigint NOT NULL,
  PRIMARY KEY(printer_id, upload_id));
CREATE INDEX uploads_age ON uploads(created_ms);
)sql",
};

// Any number, the same in every instance: the lock that migrations take.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7262731650)";

// Operations running at once beyond this count wait in PgPool::acquire; the listener thread's
// connection is opened outside the pool.
constexpr std::size_t kPoolSize = 8;

// jobFromRow reads these by position 0 to 6; pollJobs appends data and seq as columns 7 and 8.
#define RH_JOB_COLUMNS "id, priority, created_ms, size, state, error_message, source_app"

Job jobFromRow(const PgRows& r, int row) {
  Job j;
  j.id = r.integer(row, 0);
  j.priority = r.integer(row, 1);
  j.createdMs = r.integer(row, 2);
  j.size = r.integer(row, 3);
  j.state = r.text(row, 4);
  j.errorMessage = r.text(row, 5);
  j.sourceApp = r.text(row, 6);
  return j;
}

}  // namespace

PgStore::PgStore(const std::string& conninfo, StoreOptions options)
    : CloudStore(std::move(options)), pool_(conninfo, kPoolSize) {}

PgStore::~PgStore() {
  // The byte written below wakes the listener's poll; the thread is joined before the pipe is
  // closed, so it never polls a closed descriptor. When watchJobs never made the pipe, there is no
  // thread to wake.
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char c = 0;
    (void)!write(wake_[1], &c, 1);
  }
  if (listener_.joinable()) listener_.join();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

Result<std::unique_ptr<CloudStore>> PgStore::open(const std::string& conninfo, StoreOptions options) {
  std::unique_ptr<PgStore> store(new PgStore(conninfo, std::move(options)));
  try {
    store->migrate();
  } catch (const PgError& e) {
    // A failed migration returns its text, and the half-made store is destroyed along with its
    // pool.
    return fail(e.what());
  }
  return std::unique_ptr<CloudStore>(std::move(store));
}

void PgStore::migrate() {
  auto c = pool_.acquire();
  // The advisory lock is a transaction lock held until COMMIT or ROLLBACK, so instances starting
  // together migrate one at a time, and each later one reads the version the earlier one wrote.
  c->exec("BEGIN");
  try {
    c->exec(kMigrationLock);
    c->exec("CREATE TABLE IF NOT EXISTS rh_schema(version integer NOT NULL)");
    auto r = c->q("SELECT version FROM rh_schema");
    // The version counts applied entries: version 0 with one entry runs kPgMigrations[0] and
    // records 1, and a later start with version 1 runs nothing.
    const std::int64_t version = r.empty() ? 0 : r.integer(0, 0);
    const auto latest = static_cast<std::int64_t>(std::size(kPgMigrations));
    if (version > latest)
      throw PgError("", "database schema version " + std::to_string(version) + " is newer than this program");
    for (auto v = version; v < latest; ++v) c->exec(kPgMigrations[v]);
    // The first migration inserts the single version row; later ones update it.
    if (r.empty())
      c->q("INSERT INTO rh_schema(version) VALUES($1::integer)", latest);
    else
      c->q("UPDATE rh_schema SET version = $1::integer", latest);
    c->exec("COMMIT");
  } catch (...) {
    // Nothing of a partly applied schema is committed; the error goes on to open.
    c->exec("ROLLBACK");
    throw;
  }
}

// nullopt makes rh_now_ms fall back to the database's own time.
std::optional<std::int64_t> PgStore::clock() const {
  if (options_.clock) return options_.clock();
  return std::nullopt;
}

// A refusal rolls back whatever the operation did before it found out; a
// deadlock or serialization failure runs the operation again.
template <class Fn>
StoreResult PgStore::run(Fn&& fn) {
  // A retryable error on attempts 1 to 3 runs the lambda again on a fresh lease, and the fourth
  // attempt's error is returned. Each lambda must therefore reset anything it wrote outside the
  // database.
  for (int attempt = 1;; ++attempt) {
    try {
      auto c = pool_.acquire();
      c->exec("BEGIN");
      try {
        const Outcome outcome = fn(*c);
        // Any outcome other than done is a refusal, and its writes are rolled back.
        c->exec(outcome == Outcome::done ? "COMMIT" : "ROLLBACK");
        return outcome;
      } catch (...) {
        if (!c->broken()) {
          // A raw PQexec cannot throw, so the exception in flight is the one that propagates. If
          // the connection stays inside a transaction, giveBack closes it.
          PGresult* r = PQexec(c->handle(), "ROLLBACK");
          PQclear(r);
        }
        throw;
      }
    } catch (const PgError& e) {
      if (e.retryable() && attempt < 4) continue;
      return fail(e.what());
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
  }
}

// ---- accounts ----

StoreResult PgStore::createUser(const std::string& email, const std::string& fullName, const std::string& passwordHash,
                                std::int64_t& id) {
  return run([&](PgConn& c) -> Outcome {
    // A drawn id that already exists also inserts nothing, and the loop checks the e-mail again
    // before drawing another id.
    for (;;) {
      // One that signs up with the same e-mail at the same time waits for
      // this row, then sees it here on its next round.
      if (!c.q("SELECT 1 FROM users WHERE email = $1", email).empty()) return Outcome::emailTaken;
      id = crypto::randomId();
      if (c.q("INSERT INTO users(id, email, full_name, password_hash, created_ms) "
              "VALUES($1, $2, $3, $4, rh_now_ms($5)) ON CONFLICT DO NOTHING",
              id, email, fullName, passwordHash, clock())
              .affected() == 1)
        return Outcome::done;
    }
  });
}

StoreResult PgStore::findUser(const std::string& email, User& out) {
  return run([&](PgConn& c) -> Outcome {
    auto r = c.q("SELECT id, email, full_name, role, password_hash FROM users WHERE email = $1", email);
    if (r.empty()) return Outcome::unknownUser;
    out = User{r.integer(0, 0), r.text(0, 1), r.text(0, 2), r.text(0, 3), r.text(0, 4)};
    return Outcome::done;
  });
}

Error PgStore::createSession(std::int64_t userId, const std::string& tokenHash, std::int64_t expiresMs) {
  return run([&](PgConn& c) -> Outcome {
           // Every new session first clears the expired ones; a session whose expiry equals now is
           // kept, matching ownerSession's test.
           c.q("DELETE FROM sessions WHERE expires_ms < rh_now_ms($1)", clock());
           c.q("INSERT INTO sessions(token_hash, user_id, created_ms, expires_ms) "
               "VALUES($1, $2, rh_now_ms($3), $4)",
               tokenHash, userId, clock(), expiresMs);
           return Outcome::done;
         })
      .status();
}

Error PgStore::endSession(const std::string& tokenHash) {
  return run([&](PgConn& c) -> Outcome {
           c.q("DELETE FROM sessions WHERE token_hash = $1", tokenHash);
           return Outcome::done;
         })
      .status();
}

Outcome PgStore::ownerSession(PgConn& c, const std::optional<std::string>& tokenHash,
                              std::optional<std::int64_t> owner) {
  // A resource with no owner is open to any caller, with or without a token; an owned one needs an
  // unexpired session of that same user.
  if (!owner) return Outcome::done;
  if (!tokenHash) return Outcome::notAuthorized;
  return c.q("SELECT 1 FROM sessions WHERE token_hash = $1 AND user_id = $2 AND expires_ms >= rh_now_ms($3)",
             *tokenHash, *owner, clock())
                 .empty()
             ? Outcome::notAuthorized
             : Outcome::done;
}

StoreResult PgStore::authorizeUser(const std::optional<std::string>& tokenHash, std::int64_t userId) {
  return run([&](PgConn& c) {
    if (c.q("SELECT 1 FROM users WHERE id = $1", userId).empty()) return Outcome::unknownUser;
    return ownerSession(c, tokenHash, userId);
  });
}

StoreResult PgStore::authorizePrinter(const std::optional<std::string>& tokenHash, const std::string& code) {
  return run([&](PgConn& c) {
    auto r = c.q("SELECT user_id FROM printers WHERE code = $1", code);
    // An unknown code passes here the same as a printer with no owner.
    if (r.empty() || r.isNull(0, 0)) return Outcome::done;
    return ownerSession(c, tokenHash, r.integer(0, 0));
  });
}

StoreResult PgStore::authorizeJob(const std::optional<std::string>& tokenHash, std::int64_t jobId) {
  return run([&](PgConn& c) {
    auto r = c.q("SELECT p.user_id FROM jobs j JOIN printers p ON p.id = j.printer_id WHERE j.id = $1", jobId);
    if (r.empty() || r.isNull(0, 0)) return Outcome::done;
    return ownerSession(c, tokenHash, r.integer(0, 0));
  });
}

// ---- sign-in throttle ----

// Each key's row is made if missing (an upsert that changes nothing) and
// then locked, in key order, so attempts on several instances at once take
// turns per key and every one of them counts.
Result<std::int64_t> PgStore::throttleAttempt(const std::vector<std::pair<std::string, int>>& keyLimits,
                                              const ThrottlePolicy& policy) {
  auto sorted = keyLimits;
  std::sort(sorted.begin(), sorted.end());
  std::int64_t blockedUntilMs = 0;
  // The lambda may run more than once, so blockedUntilMs is reset at its start, and the row
  // creations above it are committed even for a blocked attempt.
  const StoreResult r = run([&](PgConn& c) -> Outcome {
    blockedUntilMs = 0;
    const auto nowRow = c.q("SELECT rh_now_ms($1)", clock());
    const auto now = nowRow.integer(0, 0);
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // failures, window start
    for (const auto& [key, limit] : sorted) {
      c.q("INSERT INTO sign_in_failures(key, failures, window_start_ms, blocked_until_ms) VALUES($1, 0, 0, 0) "
          "ON CONFLICT(key) DO NOTHING",
          key);
      auto s = c.q("SELECT failures, window_start_ms, blocked_until_ms FROM sign_in_failures WHERE key = $1 FOR UPDATE",
                   key);
      // The latest block still in force among all the keys is returned; if any key is blocked, no
      // failure is counted for any key.
      if (s.integer(0, 2) > now) blockedUntilMs = std::max(blockedUntilMs, s.integer(0, 2));
      rows.emplace_back(s.integer(0, 0), s.integer(0, 1));
    }
    if (blockedUntilMs > 0) return Outcome::done;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const auto& [key, limit] = sorted[i];
      std::int64_t failures = 0, windowStart = now;
      // A window older than policy.window starts counting again at now. With a 15-minute window, a
      // row whose window started 20 minutes ago goes back to 1 failure.
      if (now - rows[i].second < policy.window.count()) {
        failures = rows[i].first;
        windowStart = rows[i].second;
      }
      ++failures;
      std::int64_t blockedUntil = 0;
      if (failures >= limit) {
        // Each failure past the limit doubles the wait, up to the cap.
        const auto extra = std::min<std::int64_t>(failures - limit, 30);
        const auto delay = std::min<std::int64_t>(policy.firstDelay.count() << extra, policy.maxDelay.count());
        blockedUntil = now + delay;
      }
      c.q("UPDATE sign_in_failures SET failures = $2, window_start_ms = $3, blocked_until_ms = $4 WHERE key = $1", key,
          failures, windowStart, blockedUntil);
    }
    // A row updated above always has its window start inside the window, so only stale, unblocked
    // rows of other keys are removed.
    c.q("DELETE FROM sign_in_failures WHERE window_start_ms < $1 AND blocked_until_ms < $2",
        now - policy.window.count(), now);
    return Outcome::done;
  });
  if (!r) return fail(r.error());
  return blockedUntilMs;
}

Error PgStore::throttleSuccess(const std::vector<std::string>& emailKeys,
                               const std::optional<std::pair<std::string, int>>& address) {
  // E-mail keys are cleared outright, while the address key only loses one failure; with limit 10
  // and 10 failures it drops to 9, and its block is lifted.
  return run([&](PgConn& c) -> Outcome {
           for (const auto& key : emailKeys) c.q("DELETE FROM sign_in_failures WHERE key = $1", key);
           if (address)
             c.q("UPDATE sign_in_failures SET failures = failures - 1, "
                 "blocked_until_ms = CASE WHEN failures - 1 < $1 THEN 0 ELSE blocked_until_ms END "
                 "WHERE key = $2 AND failures > 0",
                 static_cast<std::int64_t>(address->second), address->first);
           return Outcome::done;
         })
      .status();
}

// ---- printers ----

StoreResult PgStore::registerPrinter(const PrinterRegistration& reg, std::string& code) {
  return run([&](PgConn& c) -> Outcome {
    // An unknown user is refused before any printer row is touched.
    if (reg.userId && c.q("SELECT 1 FROM users WHERE id = $1", *reg.userId).empty()) return Outcome::unknownUser;
    for (;;) {
      // The same machine registering the same printer again keeps its code.
      auto r =
          c.q("UPDATE printers SET printer_type = $1, system_info = $2, user_id = COALESCE($3, user_id) "
              "WHERE client_id = $4 AND printer_name = $5 RETURNING code",
              reg.printerType, reg.systemInfo, reg.userId, reg.clientId, reg.printerName);
      if (!r.empty()) {
        code = r.text(0, 0);
        return Outcome::done;
      }
      // A conflict on the code draws again; one on the registration (made
      // at the same moment elsewhere) goes back to the update above.
      code = crypto::newPrinterCode();
      // Nothing is inserted on a code clash or on a registration made at the same moment
      // elsewhere; on the next round the update above finds the registration, or a new code is
      // drawn.
      if (c.q("INSERT INTO printers(code, client_id, printer_name, printer_type, system_info, user_id, created_ms) "
              "VALUES($1, $2, $3, $4, $5, $6, rh_now_ms($7)) ON CONFLICT DO NOTHING",
              code, reg.clientId, reg.printerName, reg.printerType, reg.systemInfo, reg.userId, clock())
              .affected() == 1)
        return Outcome::done;
    }
  });
}

StoreResult PgStore::userPrinters(std::int64_t userId, std::map<std::string, std::string>& nameToCode) {
  return run([&](PgConn& c) -> Outcome {
    if (c.q("SELECT 1 FROM users WHERE id = $1", userId).empty()) return Outcome::unknownUser;
    // Oldest first, so that of two printers with one name the newest wins.
    auto r = c.q("SELECT printer_name, code FROM printers WHERE user_id = $1 ORDER BY id", userId);
    // Later rows overwrite earlier ones under the same name.
    for (int i = 0; i < r.size(); ++i) nameToCode[r.text(i, 0)] = r.text(i, 1);
    return Outcome::done;
  });
}

StoreResult PgStore::unlinkPrinter(const std::string& code, const std::string& clientId) {
  return run([&](PgConn& c) -> Outcome {
    // Both the code and the client must match; a wrong client gets the same answer as an unknown
    // code.
    if (c.q("DELETE FROM printers WHERE code = $1 AND client_id = $2", code, clientId).affected() == 0)
      return Outcome::noSuchRegistration;
    return Outcome::done;
  });
}

// ---- jobs ----

std::optional<std::int64_t> PgStore::printerId(PgConn& c, const std::string& code) {
  auto r = c.q("SELECT id FROM printers WHERE code = $1", code);
  if (r.empty()) return std::nullopt;
  return r.integer(0, 0);
}

void PgStore::expireHandOuts(PgConn& c) {
  // A hand-out at least handOutTimeout old becomes failed: with a 60000 ms timeout, a job handed
  // out at 1000 expires once now reaches 61000. It runs inside the transactions of pollJobs,
  // pendingJobs and retryJob, so each of them sees such jobs as failed.
  c.q("UPDATE jobs SET state = 'failed', error_message = $1, finished_ms = rh_now_ms($2) "
      "WHERE state = 'handed_out' AND handed_out_ms <= rh_now_ms($2) - $3",
      handOutExpiryMessage(), clock(), static_cast<std::int64_t>(options_.handOutTimeout.count()));
}

StoreResult PgStore::addJob(const std::string& code, std::int64_t priority, const std::string& sourceApp,
                            const std::string& data, std::int64_t& jobId, const std::string& uploadId) {
  return run([&](PgConn& c) -> Outcome {
    const auto printer = printerId(c, code);
    if (!printer) return Outcome::unknownPrinter;
    if (!uploadId.empty()) {
      // Upload records older than kUploadMemoryMs are dropped first, so an upload id repeated
      // after that makes a new job.
      c.q("DELETE FROM uploads WHERE created_ms < rh_now_ms($1) - $2", clock(), kUploadMemoryMs);
      auto seen = c.q("SELECT job_id FROM uploads WHERE printer_id = $1 AND upload_id = $2", *printer, uploadId);
      if (!seen.empty()) {
        jobId = seen.integer(0, 0);
        return Outcome::done;
      }
    }
    // A drawn id already in use inserts nothing, and another id is drawn.
    do {
      jobId = crypto::randomId();
    } while (c.q("INSERT INTO jobs(id, printer_id, state, priority, source_app, data, size, created_ms) "
                 "VALUES($1, $2, 'waiting', $3, $4, $5, $6, rh_now_ms($7)) ON CONFLICT DO NOTHING",
                 jobId, *printer, priority, sourceApp, std::string_view(data), static_cast<std::int64_t>(data.size()),
                 clock())
                 .affected() == 0);
    if (!uploadId.empty() &&
        c.q("INSERT INTO uploads(printer_id, upload_id, job_id, created_ms) VALUES($1, $2, $3, rh_now_ms($4)) "
            "ON CONFLICT DO NOTHING",
            *printer, uploadId, jobId, clock())
                .affected() == 0) {
      // The same upload arrived at the same moment elsewhere and was stored
      // first: answer with its job, keep nothing of this one.
      c.q("DELETE FROM jobs WHERE id = $1", jobId);
      jobId =
          c.q("SELECT job_id FROM uploads WHERE printer_id = $1 AND upload_id = $2", *printer, uploadId).integer(0, 0);
      return Outcome::done;
    }
    // Sent only when a new job was stored; PostgreSQL delivers a notification on commit, so
    // listeners never hear of a job that was rolled back.
    c.q("SELECT pg_notify('rh_jobs', $1)", code);
    return Outcome::done;
  });
}

StoreResult PgStore::pollJobs(const std::string& code, std::vector<Job>& out) {
  return run([&](PgConn& c) -> Outcome {
    out.clear();
    expireHandOuts(c);
    const auto printer = printerId(c, code);
    if (!printer) return Outcome::unknownPrinter;
    // Another poll for the same printer skips the rows this one has locked.
    auto waiting =
        c.q("SELECT seq, size FROM jobs WHERE printer_id = $1 AND state = 'waiting' "
            "ORDER BY priority DESC, seq LIMIT $2 FOR UPDATE SKIP LOCKED",
            *printer, static_cast<std::int64_t>(options_.maxJobsPerPoll));
    // The chosen seqs travel as one text array literal such as {12,15}, cast to bigint[] in the
    // statement.
    std::string seqs = "{";
    std::vector<std::int64_t> order;
    std::uint64_t bytes = 0;
    // The first job is always taken, however large. After that, the scan stops at the first job
    // that would pass maxBytesPerPoll: with a 10 MB limit and sizes 4, 5 and 3 MB, it takes 4 and
    // 5 and stops at 3.
    for (int i = 0; i < waiting.size(); ++i) {
      const auto size = static_cast<std::uint64_t>(waiting.integer(i, 1));
      if (!order.empty() && bytes + size > options_.maxBytesPerPoll) break;
      bytes += size;
      order.push_back(waiting.integer(i, 0));
      if (order.size() > 1) seqs += ',';
      seqs += std::to_string(order.back());
    }
    seqs += "}";
    if (order.empty()) return Outcome::done;
    auto r =
        c.q("UPDATE jobs SET state = 'handed_out', handed_out_ms = rh_now_ms($1) "
            "WHERE seq = ANY($2::text::bigint[]) RETURNING " RH_JOB_COLUMNS ", data, seq",
            clock(), seqs);
    std::vector<std::pair<std::size_t, Job>> jobs;
    for (int i = 0; i < r.size(); ++i) {
      Job j = jobFromRow(r, i);
      j.data = r.text(i, 7);
      // UPDATE ... RETURNING gives no order, so each row is put back at its seq's place in order,
      // keeping priority order.
      const auto at = std::find(order.begin(), order.end(), r.integer(i, 8)) - order.begin();
      jobs.emplace_back(static_cast<std::size_t>(at), std::move(j));
    }
    std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, j] : jobs) out.push_back(std::move(j));
    return Outcome::done;
  });
}

StoreResult PgStore::recordStatus(std::int64_t jobId, bool completed, const std::string& errorMessage) {
  return run([&](PgConn& c) -> Outcome {
    // A failure report counts only for the hand-out it answers (or one that
    // already timed out); a waiting job was retried meanwhile. A completion
    // always counts: the job was printed, and must never print again.
    const auto changed = completed
                             ? c.q("UPDATE jobs SET state = 'completed', error_message = '', data = '\\x'::bytea, "
                                   "finished_ms = rh_now_ms($2) WHERE id = $1 AND state <> 'completed'",
                                   jobId, clock())
                                   .affected()
                             : c.q("UPDATE jobs SET state = 'failed', error_message = $2, finished_ms = rh_now_ms($3) "
                                   "WHERE id = $1 AND state IN ('handed_out', 'failed')",
                                   jobId, errorMessage.empty() ? std::string("Printing failed") : errorMessage, clock())
                                   .affected();
    // No row changed: the job is missing, already completed, or, for a failure report, still
    // waiting.
    if (changed == 1) return Outcome::done;
    auto r = c.q("SELECT state FROM jobs WHERE id = $1", jobId);
    if (r.empty()) return Outcome::unknownJob;
    return r.text(0, 0) == "completed" ? Outcome::jobCompleted : Outcome::jobNotHandedOut;
  });
}

StoreResult PgStore::pendingJobs(const std::string& code, std::vector<Job>& out) {
  return run([&](PgConn& c) -> Outcome {
    out.clear();
    expireHandOuts(c);
    const auto printer = printerId(c, code);
    if (!printer) return Outcome::unknownPrinter;
    // Every job that is not completed, in the order stored, without its data.
    auto r = c.q("SELECT " RH_JOB_COLUMNS " FROM jobs WHERE printer_id = $1 AND state <> 'completed' ORDER BY seq",
                 *printer);
    for (int i = 0; i < r.size(); ++i) out.push_back(jobFromRow(r, i));
    return Outcome::done;
  });
}

StoreResult PgStore::retryJob(std::int64_t jobId) {
  return run([&](PgConn& c) -> Outcome {
    expireHandOuts(c);
    // The notification is sent only when a row was reset, since u is empty otherwise; retrying a
    // job that is already waiting resets it and notifies again.
    auto r = c.q(
        "WITH u AS (UPDATE jobs SET state = 'waiting', error_message = '', handed_out_ms = NULL, finished_ms = NULL "
        "WHERE id = $1 AND state IN ('waiting', 'failed') RETURNING printer_id) "
        "SELECT pg_notify('rh_jobs', p.code)::text FROM u JOIN printers p ON p.id = u.printer_id",
        jobId);
    if (!r.empty()) return Outcome::done;
    auto s = c.q("SELECT state FROM jobs WHERE id = $1", jobId);
    if (s.empty()) return Outcome::unknownJob;
    // A job neither missing nor completed that could not be reset is handed out.
    return s.text(0, 0) == "completed" ? Outcome::jobCompleted : Outcome::jobBeingPrinted;
  });
}

StoreResult PgStore::deleteJob(std::int64_t jobId) {
  return run([&](PgConn& c) -> Outcome {
    // A job in any state may be deleted, including one that is handed out.
    if (c.q("DELETE FROM jobs WHERE id = $1", jobId).affected() == 0) return Outcome::unknownJob;
    return Outcome::done;
  });
}

// ---- job notifications ----

void PgStore::watchJobs(std::function<void(const std::string& code)> onJob) {
  std::lock_guard lock(watchMu_);
  // Each call adds a watcher, but only the first call with a working pipe starts the thread; if
  // pipe2 fails, no listener runs for these watchers.
  watchers_.push_back(std::move(onJob));
  if (listener_.joinable() || pipe2(wake_, O_CLOEXEC) != 0) return;
  listener_ = std::thread([this] { listen(); });
}

void PgStore::listen() {
  using namespace std::chrono_literals;
  while (!stopping_) {
    try {
      // LISTEN holds its session for the thread's whole life, so the thread uses its own
      // connection rather than a pooled one.
      PgConn c(pool_.conninfo());
      c.exec("LISTEN rh_jobs");
      for (;;) {
        pollfd fds[2] = {{c.socket(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, just polls again.
        if (::poll(fds, 2, -1) < 0) continue;
        if (stopping_ || fds[1].revents) return;
        // A failed read means the connection is gone; the catch below waits a second and then
        // connects again.
        if (!PQconsumeInput(c.handle())) throw PgError("08006", "connection lost");
        while (PGnotify* n = PQnotifies(c.handle())) {
          const std::string code = n->extra;
          PQfreemem(n);
          // The watchers are copied under the lock and called outside it, so watchJobs can add one
          // while callbacks run.
          std::vector<std::function<void(const std::string&)>> watchers;
          {
            std::lock_guard lock(watchMu_);
            watchers = watchers_;
          }
          for (auto& w : watchers) w(code);
        }
      }
    } catch (const PgError&) {
      // Lost or refused: try again in a second, unless stopped meanwhile.
      pollfd p{wake_[0], POLLIN, 0};
      // A byte on the wake pipe ends the thread; a timeout goes round the loop and connects again.
      if (::poll(&p, 1, 1000) > 0) return;
    }
  }
}

}  // namespace rh::cloudsvc
