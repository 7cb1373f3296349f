#pragma once
// A cloud service on an ephemeral port over a fresh database (an SQLite file
// in a fresh folder, or a new database on the suite's private PostgreSQL),
// and short ways to call it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "cloud_crypto.hpp"
#include "cloud_service.hpp"
#include "cloud_store.hpp"
#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "pg_db.hpp"
#include "support/test_support.hpp"

namespace rh::cloudsvc::test {

using rh::test::HttpReply;

inline const std::string kBase = "/calderine/DeskCourier/cloud";

// The helpers below assert nothing themselves: they give back what the test
// asserts on, so that a failure is reported by the test's own line.

// The reply as JSON; a body that is not JSON comes back as {"unparsed": body}.
inline json::Map parse(const std::string& body) {
  auto v = json::decodeFirst(body);
  if (!v) return json::Map{{"unparsed", body}};
  return std::move(*v);
}

enum class Backend { sqlite, postgres };

// A new, empty database on the private PostgreSQL that CTest starts for the
// suite (tests/support/pg_rig.sh; its folder in RH_TEST_PG_DIR), dropped when
// this goes. Empty `conninfo` and a reason in `missing` when there is none.
class PgTestDatabase {
 public:
  PgTestDatabase() {
    const char* dir = std::getenv("RH_TEST_PG_DIR");
    if (!dir || !*dir) {
      missing = "no private PostgreSQL: RH_TEST_PG_DIR is unset (ctest sets it)";
      return;
    }
    admin_ = std::string("host=") + dir + " port=5432 user=postgres dbname=postgres";
    try {
      PgConn c(admin_);
      static std::atomic<int> serial{0};
      // Our own name, not outside input: CREATE DATABASE takes no parameters.
      name_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
      c.exec(("CREATE DATABASE " + name_).c_str());
      conninfo = admin_ + " dbname=" + name_;
    } catch (const PgError& e) {
      missing = std::string("the private PostgreSQL is not running (see pg_rig.sh): ") + e.what();
    }
  }
  ~PgTestDatabase() {
    if (conninfo.empty()) return;
    try {
      PgConn(admin_).exec(("DROP DATABASE " + name_ + " WITH (FORCE)").c_str());
    } catch (const PgError&) {
    }
  }
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  std::string conninfo;
  std::string missing;

 private:
  std::string admin_, name_;
};

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::init());
    if (backend == Backend::postgres) {
      pg = std::make_unique<PgTestDatabase>();
      if (pg->conninfo.empty()) GTEST_SKIP() << pg->missing;
      dbArg = pg->conninfo;
    } else {
      dbArg = (dir / "cloud.db").string();
    }
  }

  // (Re)starts the service over the fixture's database.
  void start(StoreOptions storeOptions = {}, ServiceOptions options = {}) {
    run.reset();
    store.reset();
    auto opened = CloudStore::open(dbArg, storeOptions);
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
    http::ServerOptions serverOptions;
    serverOptions.bodyLimit = bodyLimitFor(options.maxJobBytes);
    run = std::make_unique<rh::test::ServerRunner>(makeCloudRoutes(*store, options), serverOptions);
  }

  // Store options whose clock runs `clockOffset` ahead of the system's.
  StoreOptions movableClock(StoreOptions options = {}) {
    options.clock = [this] { return CloudStore::systemNowMs() + clockOffset.load(); };
    return options;
  }

  void stop() {
    run.reset();
    store.reset();
  }

  HttpReply post(const std::string& path, const std::string& body,
                 const std::map<std::string, std::string>& headers = {}) {
    auto h = headers;
    h.emplace("Content-Type", "application/json");
    return rh::test::request(run->port(), "POST", kBase + path, body, h);
  }
  HttpReply get(const std::string& pathAndQuery) { return rh::test::request(run->port(), "GET", kBase + pathAndQuery); }

  // The new printer's code; empty when the service refused.
  std::string registerPrinter(const std::string& client, const std::string& name) {
    const auto r = post("/smart-register.php", json::encode(json::Map{{"client_id", client}, {"printer_name", name}}));
    return r.status == 200 ? parse(r.body).value("printer_code", "") : "";
  }

  // The new job's ID; 0 when the service refused.
  std::int64_t upload(const std::string& code, const std::string& bytes, std::int64_t priority = 5) {
    const auto r = post("/print.php", json::encode(json::Map{{"printer_code", code},
                                                             {"priority", priority},
                                                             {"raw_data", base64::encode(bytes)},
                                                             {"source_app", "test"}}));
    return r.status == 200 ? parse(r.body).value("job_id", std::int64_t{0}) : 0;
  }

  // The reply of a poll or a pending-jobs listing; {"refused": status} when
  // it is not a 200.
  json::Map poll(const std::string& code) { return listing(get("/poll.php?printer_code=" + code)); }
  json::Map pending(const std::string& code) { return listing(get("/api/pending-jobs.php?printer_code=" + code)); }
  static json::Map listing(const HttpReply& r) {
    return r.status == 200 ? parse(r.body) : json::Map{{"refused", r.status}, {"body", r.body}};
  }

  Backend backend = Backend::sqlite;
  std::atomic<std::int64_t> clockOffset{0};
  rh::test::TempDir dir;
  std::unique_ptr<PgTestDatabase> pg;
  std::string dbArg;
  std::unique_ptr<CloudStore> store;
  std::unique_ptr<rh::test::ServerRunner> run;
};

// The same tests over each store (instantiated in cloud_jobs_test.cpp).
class CloudStores : public CloudTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    backend = GetParam();
    CloudTest::SetUp();
  }
};

inline void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::sqlite ? "SQLite" : "PostgreSQL"); }

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

}  // namespace rh::cloudsvc::test
