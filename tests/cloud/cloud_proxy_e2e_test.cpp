// The virtual printer in front of the real relayharbor-cloud: a raw stream
// becomes a cloud job byte for byte, a lost answer or a cloud that is down
// costs neither the job nor a second copy of it.

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "proxy_fixture.hpp"
#include "support/cloud_process.hpp"

namespace rh::cloud::test {
namespace {

using rh::test::waitFor;

const std::string kBase = "/calderine/DeskCourier/cloud";

json::Map parse(const std::string& body) {
  auto v = json::decodeFirst(body);
  EXPECT_TRUE(v.ok()) << body;
  return v ? *v : json::Map{};
}

TEST_F(ProxyTest, RawStreamsBecomeCloudJobsOnceEachThroughLostAnswersAndAnOutage) {
  const std::string db = (dir / "cloud.db").string();
  auto real = std::make_unique<rh::test::CloudProcess>(RH_CLOUD_EXE, db);
  ASSERT_NE(real->port(), 0);
  const auto reg = rh::test::request(real->port(), "POST", kBase + "/smart-register.php",
                                     R"({"client_id":"c1","printer_name":"Front Desk"})");
  const std::string code = parse(reg.body)["printer_code"].get<std::string>();
  ASSERT_FALSE(code.empty());

  // In front of the cloud: passes every request on, but loses the answer to
  // the first upload after the cloud has taken it. A cloud that is down is a
  // 502 here.
  std::atomic<std::uint16_t> target{real->port()};
  auto relay = makeHttpClient(std::chrono::seconds(10));
  cloud->setScript([&](const Recorded& r, std::size_t index) {
    const std::string url = "http://127.0.0.1:" + std::to_string(target.load()) + kBase + r.target.substr(5);
    auto res = relay->post(url, "application/json", r.body);
    if (!res) return Answer{502, "cloud down"};
    if (index == 0) return Answer{500, "answer lost"};
    return Answer{static_cast<int>(res->status), res->body};
  });
  setProxy(true, port, code);
  options.spool.firstPause = 50ms;

  std::string first;
  for (int i = 0; i < 40; ++i)
    for (int b = 0; b < 256; ++b) first += static_cast<char>(b);
  listen();
  sendJob(port, first);
  ASSERT_TRUE(waitLine("[Proxy] Upload failed: cloud API error (status 500): answer lost"));
  ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] Successfully uploaded spooled print job") == 1; }));

  // The cloud goes away; a capture waits, and the agent restarts meanwhile.
  real.reset();
  const std::string second("\x1b@second receipt\n\x1dV\x00", 20);
  sendJob(port, second);
  ASSERT_TRUE(waitLine("[Proxy] Upload failed: cloud API error (status 502): cloud down"));
  printer.reset();
  real = std::make_unique<rh::test::CloudProcess>(RH_CLOUD_EXE, db);
  ASSERT_NE(real->port(), 0);
  target = real->port();
  listen();
  ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] Successfully uploaded spooled print job") == 2; }));
  printer.reset();

  const auto polled = rh::test::request(real->port(), "GET", kBase + "/poll.php?printer_code=" + code);
  ASSERT_EQ(polled.status, 200);
  const auto v = parse(polled.body);
  ASSERT_EQ(v["count"], 2) << polled.body;
  EXPECT_EQ(v["jobs"][0]["raw_data"], base64::encode(first));
  EXPECT_EQ(v["jobs"][0]["source_app"], "VirtualPrinter_Proxy");
  EXPECT_EQ(v["jobs"][0]["priority"], 5);
  EXPECT_EQ(v["jobs"][1]["raw_data"], base64::encode(second));
}

}  // namespace
}  // namespace rh::cloud::test
