#pragma once
// A thin RAII layer over one SQLite connection. Statements are prepared once
// and cached; values always travel as bound parameters. Failures inside the
// store throw SqlError, which the store's public operations turn into values.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace rh::cloudsvc {

class SqlError : public std::runtime_error {
 public:
  SqlError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Db;

// A cached statement in use: parameters are bound in order from 1; the
// statement is reset and its bindings cleared when this goes out of scope.
class Stmt {
 public:
  Stmt(Db& db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(std::int64_t v);
  Stmt& bind(std::string_view text);
  Stmt& bind(const char* text) { return bind(std::string_view(text)); }
  Stmt& bindBlob(std::string_view bytes);  // bytes must outlive the step
  Stmt& bindNull();

  bool step();  // true: a row is ready; false: done
  void run() {
    while (step()) {
    }
  }

  std::int64_t integer(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;
  bool isNull(int col) const;

 private:
  Db& db_;
  sqlite3_stmt* s_;
  int next_ = 1;
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (creating if missing) the database file. Throws SqlError.
  void open(const std::string& path);
  // Runs fixed SQL text (schema, pragmas); never outside input.
  void exec(const char* sql);
  Stmt prepare(const char* sql);
  std::int64_t changes() const;

  [[noreturn]] void fail(int rc, std::string_view context) const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;  // keyed by the SQL literal
};

// BEGIN IMMEDIATE: takes the write lock up front so two writers never both
// read then write. Rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace rh::cloudsvc
