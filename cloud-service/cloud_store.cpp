#include "cloud_store.hpp"

#include "pg_store.hpp"
#include "sqlite_store.hpp"

namespace rh::cloudsvc {

std::int64_t CloudStore::systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file path may hold '=' too, but one that libpq would take for a
// connection string ("key=value") is far more likely meant as one.
bool CloudStore::isPostgres(const std::string& db) {
  if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0) return true;
  const auto eq = db.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = db[i];
    if (!(c == '_' || (c >= 'a' && c <= 'z') || c == ' ')) return false;
  }
  return true;
}

Result<std::unique_ptr<CloudStore>> CloudStore::open(const std::string& db, StoreOptions options) {
  if (isPostgres(db)) return PgStore::open(db, std::move(options));
  return SqliteStore::open(db, std::move(options));
}

std::string CloudStore::handOutExpiryMessage() const {
  const auto seconds = options_.handOutTimeout.count() / 1000;
  return seconds > 0 ? "No status came back from the printer within " + std::to_string(seconds) + " s of hand-out"
                     : "No status came back from the printer in time";
}

}  // namespace rh::cloudsvc
