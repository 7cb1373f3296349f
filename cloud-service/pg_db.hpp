#pragma once
// A thin RAII layer over libpq connections. Statements are prepared once per
// connection; values always travel as bound parameters ($1, $2, ...), text
// and bytes in binary form (so any byte goes through unchanged), numbers as
// text. Results come back in binary form. Failures throw PgError, which the
// store's public operations turn into values.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace rh::cloudsvc {

class PgError : public std::runtime_error {
 public:
  PgError(std::string sqlstate, const std::string& what) : std::runtime_error(what), state_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return state_; }
  // A deadlock or a serialization failure: the whole transaction may simply run again.
  bool retryable() const { return state_ == "40P01" || state_ == "40001"; }

 private:
  std::string state_;
};

class PgRows {
 public:
  explicit PgRows(pg_result* r) : r_(r) {}
  ~PgRows();
  PgRows(PgRows&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;

  int size() const;
  bool empty() const { return size() == 0; }
  std::int64_t affected() const;  // rows changed by INSERT/UPDATE/DELETE
  bool isNull(int row, int col) const;
  std::int64_t integer(int row, int col) const;  // smallint, integer or bigint
  std::string text(int row, int col) const;      // text or bytea, as the bytes

 private:
  pg_result* r_;
};

// Bytes are referred to, not copied (job data can be large): they must
// outlive the query.
class PgParams {
 public:
  void add(std::int64_t v) { push(owned_.emplace_back(std::to_string(v)), 0); }
  void add(std::string_view bytes) { push(bytes, 1); }
  void add(const std::string& bytes) { add(std::string_view(bytes)); }
  void add(const char* bytes) { add(std::string_view(bytes)); }
  void add(std::nullopt_t) {
    values_.emplace_back();
    null_.push_back(true);
    formats_.push_back(0);
  }
  template <class T>
  void add(const std::optional<T>& v) {
    if (v)
      add(*v);
    else
      add(std::nullopt);
  }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, std::int64_t>, int> = 0>
  void add(T v) {
    add(static_cast<std::int64_t>(v));
  }

 private:
  friend class PgConn;
  void push(std::string_view v, int format) {
    values_.push_back(v);
    null_.push_back(false);
    formats_.push_back(format);
  }
  std::deque<std::string> owned_;
  std::vector<std::string_view> values_;
  std::vector<bool> null_;
  std::vector<int> formats_;
};

class PgConn {
 public:
  // Connects; the connection string is never part of an error text.
  explicit PgConn(const std::string& conninfo);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs fixed SQL text (schema, BEGIN/COMMIT); never outside input.
  void exec(const char* sql);
  // Runs the statement `sql` (a literal: prepared on first use, keyed by its address).
  PgRows query(const char* sql, const PgParams& params);
  template <class... A>
  PgRows q(const char* sql, const A&... args) {
    PgParams p;
    (p.add(args), ...);
    return query(sql, p);
  }

  bool broken() const;
  bool inTransaction() const;  // anything but idle between transactions
  int socket() const;
  pg_conn* handle() const { return c_; }

 private:
  [[noreturn]] void fail(pg_result* r, std::string_view context);
  pg_conn* c_ = nullptr;
  std::unordered_map<const char*, std::string> prepared_;  // SQL literal -> statement name
};

// A few connections, each used by one transaction at a time; a connection
// found broken is replaced on its next use.
class PgPool {
 public:
  PgPool(std::string conninfo, std::size_t size) : conninfo_(std::move(conninfo)), size_(size) {}

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConn> c) : pool_(pool), c_(std::move(c)) {}
    ~Lease() { pool_.giveBack(std::move(c_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PgConn& operator*() { return *c_; }
    PgConn* operator->() { return c_.get(); }

   private:
    PgPool& pool_;
    std::unique_ptr<PgConn> c_;
  };

  Lease acquire();  // throws PgError when a new connection fails
  const std::string& conninfo() const { return conninfo_; }

 private:
  void giveBack(std::unique_ptr<PgConn> c);

  const std::string conninfo_;
  const std::size_t size_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  std::size_t open_ = 0;  // connections in use or idle
};

}  // namespace rh::cloudsvc
