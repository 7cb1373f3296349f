// "/api/print" through the real route table to a private cupsd: receipt
// printers get the raw bytes, others the text through the real `lp`; and the
// private-network answer of the print routes' preflights.
#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "endpoints/agent_routes.hpp"
#include "support/cups_rig.hpp"
#include "support/test_support.hpp"

namespace rh {
namespace {

using test::CaptureSink;
using test::CupsRig;

class LocalApiTest : public ::testing::Test {
 protected:
  AppState state;
  AgentContext ctx{state, ""};
  test::ServerRunner run{makeAgentRoutes(ctx)};

  test::HttpReply print(const std::string& printer, const std::string& rawData) {
    return test::request(run.port(), "POST", "/api/print",
                         R"({"printer":")" + printer + R"(","raw_data":")" + rawData + R"("})");
  }
  static void expectSent(const test::HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "{\"message\":\"Print job sent\",\"success\":true}\n");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  }
};

// The raw path leaves a spooler document titled "WebPrint"; `lp` titles its
// job after the temporary file.
TEST_F(LocalApiTest, TheNameChoosesRawOrTextPrinting) {
  auto& rig = CupsRig::shared();
  CaptureSink sink;
  struct Case {
    const char* printer;
    bool raw;
  };
  // clang-format off
  const Case cases[] = {
      {"Receipt_Printer", true}, {"POS-80", true}, {"Thermal_58", true}, {"Printer1", true},
      {"Composer", true},  // merely holding "pos" is enough
      {"RECE\xC4\xB0PT", true},  // U+0130 lower-cases to "i"
      {"Front_Desk_Laser", false}, {"Accounts_Inkjet", false},
      {"127.0.0.50", false},  // an address is a printer name here, never a network target
  };
  // clang-format on
  std::size_t done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    rig.addQueue(c.printer, sink.port());
    expectSent(print(c.printer, base64::encode("job\n")));
    ASSERT_TRUE(sink.waitFinished(++done));
    ASSERT_TRUE(test::waitFor([&] { return rig.jobs(c.printer).size() == 1; }));
    const std::string title = rig.jobs(c.printer)[0].title;
    if (c.raw)
      EXPECT_EQ(title, "WebPrint");
    else
      EXPECT_EQ(title.rfind("print-", 0), 0u) << title;
  }
}

TEST_F(LocalApiTest, JobsArriveByteForByteWhilePausedAndLeaveLastPrint) {
  auto& rig = CupsRig::shared();
  CaptureSink sink;
  rig.addQueue("Office_Laser", sink.port());
  rig.addQueue("Bar_Receipt", sink.port());
  const std::string before = test::request(run.port(), "GET", "/api/status").body;
  ASSERT_EQ(test::request(run.port(), "POST", "/api/pause").status, 200);

  std::string text = "Invoice 7\r\nunix line\nold mac\rcaf\xC3\xA9 \xFF\x01 end";
  expectSent(print("Office_Laser", base64::encode(text)));
  ASSERT_TRUE(sink.waitFinished(1));
  // The third group is faulty: the six bytes of the first two print.
  expectSent(print("Bar_Receipt",
                   "QUJD"
                   "REVG"
                   "R0g!"
                   "SUpL"));
  ASSERT_TRUE(sink.waitFinished(2));
  const auto got = sink.finished();
  EXPECT_TRUE(got[0].bytes == text) << got[0].bytes;
  EXPECT_EQ(got[1].bytes, "ABCDEF");

  const std::string after = test::request(run.port(), "GET", "/api/status").body;
  EXPECT_EQ(after, before.substr(0, before.size() - 7) + "true}\n");
}

TEST_F(LocalApiTest, FailuresAnswerTheJsonErrorFormOrPlainText400) {
  CupsRig::shared();
  const auto noQueue = print("Nowhere_Laser", base64::encode("x"));
  EXPECT_EQ(noQueue.status, 200);
  EXPECT_EQ(noQueue.body, "{\"error\":\"failed to print: exit status 1\",\"success\":false}\n");
  EXPECT_EQ(noQueue.header("content-type"), "application/json");
  const auto noRawQueue = print("Nowhere_Receipt", base64::encode("x"));
  EXPECT_EQ(noRawQueue.status, 200);
  EXPECT_EQ(noRawQueue.body, "{\"error\":\"failed to open printer\",\"success\":false}\n");

  const auto unreadable = test::request(run.port(), "POST", "/api/print", "{\"printer\":7}");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(unreadable.header("access-control-allow-origin"), "*");
  EXPECT_FALSE(unreadable.body.empty());
  EXPECT_EQ(unreadable.body.back(), '\n');
  const auto notJson = test::request(run.port(), "POST", "/api/print", "printer=x");
  EXPECT_EQ(notJson.status, 400);
}

// Chrome asks before a public page may reach a private address; only the
// routes open to every page say yes, and only when asked in a preflight.
TEST_F(LocalApiTest, PrintRoutesAllowPrivateNetworkPreflights) {
  const std::map<std::string, std::string> ask = {{"Access-Control-Request-Private-Network", "true"},
                                                  {"Origin", "https://shop.example"}};
  struct Case {
    const char* method;
    const char* path;
    bool asked;
    const char* answer;  // Access-Control-Allow-Private-Network, "" = absent
  };
  // clang-format off
  const Case cases[] = {
      {"OPTIONS", "/", true, "true"},
      {"OPTIONS", "/anything", true, "true"},
      {"OPTIONS", "/api/print", true, "true"},
      {"OPTIONS", "/api/printers", true, "true"},
      {"OPTIONS", "/api/status", true, "true"},
      {"OPTIONS", "/", false, ""},
      {"OPTIONS", "/api/printers", false, ""},
      {"GET", "/api/status", true, ""},
      {"OPTIONS", "/api/pause", true, ""},
      {"OPTIONS", "/api/cloud/config", true, ""},
      {"OPTIONS", "/dashboard", true, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto r =
        test::request(run.port(), c.method, c.path, "", c.asked ? ask : std::map<std::string, std::string>{});
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.asked ? " asked" : ""));
    EXPECT_EQ(r.header("access-control-allow-private-network"), c.answer);
  }
}

}  // namespace
}  // namespace rh
