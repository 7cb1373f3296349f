/*
 * Wraps a single SQLite connection. Db opens the file, prepares each statement once and keeps it
 * in a cache keyed by the SQL pointer, and turns every failing return code into a thrown SqlError
 * through fail. Stmt borrows a cached statement, binds parameters left to right, steps through
 * rows and reads columns; its destructor resets the statement so the cache can hand it out again.
 * Transaction begins with BEGIN IMMEDIATE and rolls back in its destructor unless commit ran.
 */
#include "sqlite_db.hpp"

#include <sqlite3.h>

namespace rh::cloudsvc {

// Finalizing is left to Db; resetting and clearing here gives the next prepare of the same SQL no
// pending row and no leftover parameters.
Stmt::~Stmt() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

Stmt& Stmt::bind(std::int64_t v) {
  // next_ starts at 1 and moves on with every bind, so chained binds fill the ? placeholders left
  // to right.
  if (int rc = sqlite3_bind_int64(s_, next_++, v); rc != SQLITE_OK) db_.fail(rc, "bind");
  return *this;
}

Stmt& Stmt::bind(std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before step.
  if (int rc = sqlite3_bind_text64(s_, next_++, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK)
    db_.fail(rc, "bind");
  return *this;
}

Stmt& Stmt::bindBlob(std::string_view bytes) {
  // Job data can be large: bound without a copy.
  if (int rc = sqlite3_bind_blob64(s_, next_++, bytes.data(), bytes.size(), SQLITE_STATIC); rc != SQLITE_OK)
    db_.fail(rc, "bind");
  return *this;
}

Stmt& Stmt::bindNull() {
  if (int rc = sqlite3_bind_null(s_, next_++); rc != SQLITE_OK) db_.fail(rc, "bind");
  return *this;
}

bool Stmt::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Busy, constraint and every other code throws here; fail never returns.
  db_.fail(rc, "step");
}

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(s_, col); }

std::string Stmt::text(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  const int n = sqlite3_column_bytes(s_, col);
  // An SQL NULL comes back as an empty string, so callers that must tell NULL from '' use isNull.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  const int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

Db::~Db() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  if (db_) sqlite3_close_v2(db_);
}

void Db::open(const std::string& path) {
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // A failed open can still leave a handle, so its message is taken before the handle is closed.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqlError(rc, "cannot open database " + path + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
}

void Db::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqlError(rc, "database: " + msg);
  }
}

Stmt Db::prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    if (int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr); rc != SQLITE_OK)
      fail(rc, "prepare");
    it = cache_.emplace(sql, s).first;
  }
  return Stmt(*this, it->second);
}

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

void Db::fail(int rc, std::string_view context) const {
  throw SqlError(rc, "database " + std::string(context) + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
}

// The write lock is taken here rather than at the first write, and waiting for it follows the
// connection's busy_timeout.
Transaction::Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) {
    char* err = nullptr;
    // A destructor cannot report a failure, so the rollback's error text is freed and dropped.
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, &err);
    sqlite3_free(err);
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace rh::cloudsvc
