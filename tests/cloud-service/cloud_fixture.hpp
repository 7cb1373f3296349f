#pragma once
// A cloud service on an ephemeral port over a database in a fresh folder,
// and short ways to call it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "cloud_crypto.hpp"
#include "cloud_service.hpp"
#include "cloud_store.hpp"
#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "support/test_support.hpp"

namespace rh::cloudsvc::test {

using rh::test::HttpReply;

inline const std::string kBase = "/calderine/DeskCourier/cloud";

inline json::Map parse(const std::string& body) {
  json::Map v;
  const std::string err = json::decodeFirst(body, v);
  EXPECT_EQ(err, "") << body;
  return v;
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(crypto::init()); }

  // (Re)starts the service over the fixture's database file.
  void start(StoreOptions storeOptions = {}, ServiceOptions options = {}) {
    run.reset();
    store.reset();
    auto opened = CloudStore::open((dir / "cloud.db").string(), storeOptions);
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

  std::string registerPrinter(const std::string& client, const std::string& name) {
    const auto r = post("/smart-register.php", json::encode(json::Map{{"client_id", client}, {"printer_name", name}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body).value("printer_code", "");
  }

  std::int64_t upload(const std::string& code, const std::string& bytes, std::int64_t priority = 5) {
    const auto r = post("/print.php", json::encode(json::Map{{"printer_code", code},
                                                             {"priority", priority},
                                                             {"raw_data", base64::encode(bytes)},
                                                             {"source_app", "test"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body).value("job_id", std::int64_t{0});
  }

  json::Map poll(const std::string& code) {
    const auto r = get("/poll.php?printer_code=" + code);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }

  json::Map pending(const std::string& code) {
    const auto r = get("/api/pending-jobs.php?printer_code=" + code);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }

  std::atomic<std::int64_t> clockOffset{0};
  rh::test::TempDir dir;
  std::unique_ptr<CloudStore> store;
  std::unique_ptr<rh::test::ServerRunner> run;
};

}  // namespace rh::cloudsvc::test
