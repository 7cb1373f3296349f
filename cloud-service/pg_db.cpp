/*
 * Wraps libpq. PgConn opens a connection, prepares each SQL literal once, runs it with every
 * result column in binary, and turns any failed status into a thrown PgError. PgRows owns one
 * result and decodes its binary integers and bytes. PgPool lends connections through leases, which
 * give them back when destroyed. A returned connection goes back on the idle list only while it is
 * healthy and outside a transaction; otherwise it is closed and its slot freed for a new
 * connection.
 */
#include "pg_db.hpp"

#include <libpq-fe.h>

#include <cstring>

namespace rh::cloudsvc {

namespace {

// Folds n bytes, most significant first: bytes 01 02 give 258.
std::uint64_t bigEndian(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Server notices ("relation already exists, skipping") are not errors.
void quietNotices(void*, const PGresult*) {}

}  // namespace

PgRows::~PgRows() {
  if (r_) PQclear(r_);
}

int PgRows::size() const { return PQntuples(r_); }

std::int64_t PgRows::affected() const {
  const char* n = PQcmdTuples(r_);
  // PQcmdTuples gives the count as text, empty for commands that report none, which reads as 0.
  return n && *n ? std::stoll(n) : 0;
}

bool PgRows::isNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }

std::int64_t PgRows::integer(int row, int col) const {
  const int n = PQgetlength(r_, row, col);
  const auto v = bigEndian(PQgetvalue(r_, row, col), n);
  // Binary integers arrive big-endian in their column's width; casting through the signed type of
  // that width restores negatives, so the two bytes FF FE give -2.
  switch (n) {
    case 2: return static_cast<std::int16_t>(v);
    case 4: return static_cast<std::int32_t>(v);
    case 8: return static_cast<std::int64_t>(v);
    default: return 0;  // NULL
  }
}

std::string PgRows::text(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
}

PgConn::PgConn(const std::string& conninfo) {
  c_ = PQconnectdb(conninfo.c_str());
  if (!c_ || PQstatus(c_) != CONNECTION_OK) {
    // libpq's message names host and port at most, never the password.
    const std::string msg = c_ ? trimmed(PQerrorMessage(c_)) : "out of memory";
    if (c_) PQfinish(c_);
    c_ = nullptr;
    // SQLSTATE 08001 is not one that PgError::retryable accepts, so run reports a failed connect
    // at once.
    throw PgError("08001", "cannot connect to PostgreSQL: " + msg);
  }
  PQsetNoticeReceiver(c_, quietNotices, nullptr);
}

PgConn::~PgConn() {
  if (c_) PQfinish(c_);
}

bool PgConn::broken() const { return PQstatus(c_) != CONNECTION_OK; }

bool PgConn::inTransaction() const { return PQtransactionStatus(c_) != PQTRANS_IDLE; }

int PgConn::socket() const { return PQsocket(c_); }

void PgConn::fail(PGresult* r, std::string_view context) {
  // The SQLSTATE is empty when there is no result or no such field, and such an error is never
  // retryable.
  std::string state = r && PQresultErrorField(r, PG_DIAG_SQLSTATE) ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : "";
  std::string msg = trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(c_));
  if (msg.empty()) msg = trimmed(PQerrorMessage(c_));
  if (r) PQclear(r);
  throw PgError(std::move(state), "database " + std::string(context) + ": " + msg);
}

void PgConn::exec(const char* sql) {
  PGresult* r = PQexec(c_, sql);
  const auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(r, "exec");
  PQclear(r);
}

// Statements are keyed by the literal's address, so the same text at two addresses is prepared
// twice; names s0, s1 and so on follow the map's size and never repeat on one connection, because
// entries are never removed.
PgRows PgConn::query(const char* sql, const PgParams& p) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string name = "s";
    name += std::to_string(prepared_.size());
    PGresult* r = PQprepare(c_, name.c_str(), sql, 0, nullptr);
    if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) fail(r, "prepare");
    PQclear(r);
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  const auto n = p.values_.size();
  std::vector<const char*> values(n);
  std::vector<int> lengths(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A zero-length value still needs a non-null pointer, or it reads as NULL.
    values[i] = p.null_[i] ? nullptr : (p.values_[i].empty() ? "" : p.values_[i].data());
    lengths[i] = static_cast<int>(p.values_[i].size());
  }
  PGresult* r =
      PQexecPrepared(c_, it->second.c_str(), static_cast<int>(n), values.data(), lengths.data(), p.formats_.data(), 1);
  const auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) fail(r, "query");
  // The returned PgRows now owns r and clears it.
  return PgRows(r);
}

PgPool::Lease PgPool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Idle connections are reused last in, first out; a broken one is closed, and its slot is
    // counted free before the loop tries again.
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (!c->broken()) return Lease(*this, std::move(c));
      --open_;  // dropped: a new one is made below
      continue;
    }
    if (open_ < size_) {
      // The slot is reserved before unlocking, so other threads cannot pass size_ while this one
      // connects outside the lock.
      ++open_;
      lock.unlock();
      try {
        return Lease(*this, std::make_unique<PgConn>(conninfo_));
      } catch (...) {
        // A failed connect gives its slot back and wakes one waiter, which can then try to connect
        // itself.
        lock.lock();
        --open_;
        freed_.notify_one();
        throw;
      }
    }
    // Wakes when giveBack or a failed connect frees a slot or an idle connection.
    freed_.wait(lock);
  }
}

void PgPool::giveBack(std::unique_ptr<PgConn> c) {
  std::lock_guard lock(mu_);
  // A connection left inside a transaction is closed rather than reused, so that transaction never
  // carries into the next lease.
  if (c && !c->broken() && !c->inTransaction())
    idle_.push_back(std::move(c));
  else
    --open_;
  freed_.notify_one();
}

}  // namespace rh::cloudsvc
