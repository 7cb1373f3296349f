// The direct print endpoint ("/" and every unclaimed path) through the real
// route table, a private cupsd and capture sinks standing in for printers.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "codec/base64.hpp"
#include "endpoints/agent_routes.hpp"
#include "support/cups_rig.hpp"
#include "support/test_support.hpp"

namespace rh {
namespace {

using test::CaptureSink;
using test::CupsRig;

// Each test gets a fresh AppState, an AgentContext over it and a server on the real route table,
// so pause state and last print never carry over between tests.
class DirectPrintTest : public ::testing::Test {
 protected:
  AppState state;
  AgentContext ctx{state, ""};
  // Members are built in declaration order: run needs ctx and ctx needs state, so moving these
  // lines would hand the server references to unbuilt objects.
  test::ServerRunner run{makeAgentRoutes(ctx)};

  test::HttpReply post(const std::string& body, const std::string& method = "POST") {
    return test::request(run.port(), method, "/", body);
  }
  // The printer name is pasted into the JSON as is, so it must need no escaping; job("P", "x")
  // gives {"printer_name":"P","raw_data":"eA=="}.
  static std::string job(const std::string& printer, const std::string& bytes) {
    return R"({"printer_name":")" + printer + R"(","raw_data":")" + base64::encode(bytes) + R"("})";
  }
  // The whole /api/status body is compared as a string, so any change to last_print or paused
  // shows up as a difference.
  std::string lastPrint() { return test::request(run.port(), "GET", "/api/status").body; }
  // A plain-text error answer, checked byte for byte (HEAD: its length).
  static void expectError(const test::HttpReply& r, int status, const std::string& text, bool head = false) {
    EXPECT_EQ(r.status, status) << r.raw;
    // HEAD answers carry no body, so only the announced length is checked against the expected
    // text.
    if (head)
      EXPECT_EQ(r.header("content-length"), std::to_string(text.size()));
    else
      EXPECT_EQ(r.body, text);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-max-age"), "3600");
  }
  static void expectPrinted(const test::HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "Printed");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  }
};

TEST_F(DirectPrintTest, SpoolerJobsArriveByteForByteTitledWebPrint) {
  auto& rig = CupsRig::shared();
  CaptureSink sink;
  rig.addQueue("Receipt_Printer", sink.port());
  // All 256 byte values, NUL and high bytes included, must survive the base64 and spooler round
  // trip.
  std::string every(256, '\0');
  for (int i = 0; i < 256; ++i) every[i] = static_cast<char>(i);
  std::string mebibyte(1 << 20, '\0');
  // The added i >> 12 shifts the pattern every 4096 bytes: i = 4096 gives 28673, which is byte 1,
  // not 0.
  for (std::size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>(i * 7 + (i >> 12));

  const std::string before = lastPrint();
  expectPrinted(post(job("Receipt_Printer", every)));
  const std::string after = lastPrint();
  // A successful print must change the status body.
  EXPECT_NE(after, before);
  expectPrinted(post(job("Receipt_Printer", mebibyte), "PUT"));

  // Delivery through cupsd is asynchronous, so both captures are awaited before they are read.
  ASSERT_TRUE(sink.waitFinished(2));
  const auto got = sink.finished();
  // Comparing with EXPECT_TRUE keeps a failure from dumping the whole buffer.
  EXPECT_TRUE(got[0].bytes == every);
  EXPECT_TRUE(got[1].bytes == mebibyte);
  // cupsd's job list can lag behind the sink, so it is polled.
  ASSERT_TRUE(test::waitFor([&] { return rig.jobs("Receipt_Printer").size() == 2; }));
  for (const auto& j : rig.jobs("Receipt_Printer")) EXPECT_EQ(j.title, "WebPrint");
}

// A "host:port" printer name is dialled directly, with no spooler between.
TEST_F(DirectPrintTest, NetworkJobsWithWrappedBase64AndKeysInOtherCase) {
  CaptureSink sink;
  const std::string addr = "127.0.0.1:" + std::to_string(sink.port());
  // Small and large jobs: large base64 text is decoded where it lies in the body.
  for (const std::size_t size : {300u, 300000u}) {
    std::string bytes(size, '\0');
    // Bytes run from 255 down to 3; the period of 253 is not a multiple of 3, so the encoded
    // groups keep changing.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(255 - i % 253);
    std::string wrapped;
    const std::string text = base64::encode(bytes);
    // The C++ text "\\r\\n" becomes the JSON escape \r\n, so the decoded value holds CR LF every
    // 76 characters, which the decoder must pass over.
    for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\\r\\n";
    // Some encoders write "/" as "\/".
    std::string escaped;
    for (char c : wrapped) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    // No Content-Type is sent: the body is read as JSON all the same.
    expectPrinted(post(R"({"Printer_Name":")" + addr + R"(","RAW_DATA":")" + escaped + R"("} trailing)"));
    // The first of two keys differing only in case wins: the sink receives the full job, not the
    // single zero byte of "AA==".
    expectPrinted(post(R"({"printer_name":")" + addr + R"(","raw_data":")" + text + R"(","raw_Data":"AA=="})"));
    // Each pass sends two jobs, so the running totals are 2 and then 4.
    ASSERT_TRUE(sink.waitFinished(size == 300 ? 2 : 4));
    EXPECT_TRUE(sink.finished().end()[-2].bytes == bytes);
    EXPECT_TRUE(sink.finished().end()[-1].bytes == bytes);
  }
  // An empty raw_data still prints, as an empty fifth capture.
  expectPrinted(post(R"({"printer_name":")" + addr + R"(","raw_data":""})"));
  ASSERT_TRUE(sink.waitFinished(5));
  EXPECT_EQ(sink.finished()[4].bytes, "");
}

TEST_F(DirectPrintTest, FailuresAnswerTheirStatusAndLeaveLastPrint) {
  auto& rig = CupsRig::shared();
  CaptureSink sink;
  rig.addQueue("closed", sink.port());
  rig.reject("closed");
  // The OS picks a free port, which is released at once so that nothing listens there when the job
  // dials it.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string deadAddr = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();

  const std::string before = lastPrint();
  struct Case {
    std::string method, body;
    int status;
    std::string text;
  };
  // clang-format off
  const Case cases[] = {
      {"POST", "", 400,
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal\n"},
      {"HEAD", "", 400,
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal\n"},
      {"POST", "{\"raw_data\": 5}", 400, "json: cannot unmarshal number into field \"raw_data\" of type string\n"},
      {"POST", R"({"printer_name":"x","raw_data":"abc"})", 400, "Invalid Base64\n"},
      {"POST", R"({"printer_name":"x","raw_data":"ab$="})", 400, "Invalid Base64\n"},
      {"POST", R"({"printer_name":"x","raw_data":"YQ==YQ=="})", 400, "Invalid Base64\n"},
      {"POST", R"({"printer_name":"x","raw_data":"YQ== "})", 400, "Invalid Base64\n"},
      {"POST", R"({"printer_name":"x","raw_data":"\u0000rh-literal-x"})", 400, "Invalid Base64\n"},
      {"POST", R"({"printer_name":"x","raw_data":"\u0000rh-literal-0"})", 400, "Invalid Base64\n"},
      {"POST", job("no such printer", "x"), 500, "failed to open printer\n"},
      {"POST", job("", "x"), 500, "failed to open printer\n"},
      {"POST", R"({"raw_data":"eA=="})", 500, "failed to open printer\n"},
      {"DELETE", job(deadAddr, "x"), 500,
       "Network Print Error: dial tcp " + deadAddr + ": connect: connection refused\n"},
  };
  // clang-format on
  // A large literal, then a fault: the error is worded as for the body itself.
  const std::string big = "{\"raw_data\":\"" + std::string(100000, 'A') + "\",}";
  // The prefix {"raw_data":" is 13 characters, so the closing brace sits at column 13 + 100000 + 3
  // = 100016, the body's length.
  const std::string column = std::to_string(big.size());
  const std::string bigError = "parse error at line 1, column " + column +
                               ": syntax error while parsing object key - unexpected '}'; expected string literal\n";
  expectError(post(big), 400, bigError);
  // A raw control byte in a large literal is the reader's error, as in a small one.
  const auto tab = post("{\"raw_data\":\"" + std::string(50000, 'A') + "\t" + std::string(50000, 'A') + "\"}");
  EXPECT_EQ(tab.status, 400);
  // The tab follows 13 + 50000 characters, at column 50014; rfind(..., 0) == 0 checks a prefix
  // only.
  EXPECT_EQ(tab.body.rfind("parse error at line 1, column 50014: syntax error while parsing value - invalid string", 0),
            0u)
      << tab.body;
  // A value spelled like the stand-in for a large literal is still only text.
  expectError(post("{\"printer_name\":\"" + std::string(100000, 'A') + R"(","raw_data":"\u0000rh-literal-0"})"), 400,
              "Invalid Base64\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    expectError(post(c.body, c.method), c.status, c.text, c.method == "HEAD");
  }
  // The rest of the refusal text comes from cupsd, so only its prefix is fixed.
  const auto refused = post(job("closed", "x"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.rfind("printer refused the job: ", 0), 0u) << refused.body;
  // None of the failed requests may update last print.
  EXPECT_EQ(lastPrint(), before);
  EXPECT_TRUE(rig.jobs("closed").empty());
}

TEST_F(DirectPrintTest, PausedRefusesPrintsBeforeReadingTheBody) {
  CaptureSink sink;
  const std::string addr = "127.0.0.1:" + std::to_string(sink.port());
  // togglePaused acts on the same AppState the server reads.
  state.togglePaused();
  for (const char* method : {"POST", "HEAD", "PUT"}) {
    // A malformed body answers 503, not 400, so the pause check runs before any parsing, for each
    // method.
    expectError(post("{malformed", method), 503, "Service is Paused\n", method == std::string("HEAD"));
  }
  expectError(post(job(addr, "x")), 503, "Service is Paused\n");
  // The answer comes from the head alone: the announced body is never sent.
  const auto early =
      test::rawRequest(run.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n{\"raw", false,
                       std::chrono::seconds(3));
  // Only five of the announced 100000000 bytes are sent, yet the answer arrives and the connection
  // is closed.
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, "Service is Paused\n");
  EXPECT_EQ(early.header("access-control-allow-origin"), "*");
  EXPECT_EQ(early.header("connection"), "close");
  // Non-printing routes still answer while paused.
  EXPECT_EQ(test::request(run.port(), "GET", "/").body, "relayHARBOR is running");
  EXPECT_EQ(test::request(run.port(), "OPTIONS", "/").status, 200);
  // The zero time shows that nothing has printed in this fixture.
  EXPECT_EQ(lastPrint(), R"({"last_print":"0001-01-01T00:00:00Z","paused":true})"
                         "\n");

  state.togglePaused();
  expectPrinted(post(job(addr, "x")));
  ASSERT_TRUE(sink.waitFinished(1));
  // Exactly one capture: the job sent while paused never reached the sink.
  EXPECT_EQ(sink.finished().size(), 1u);
}

}  // namespace
}  // namespace rh
