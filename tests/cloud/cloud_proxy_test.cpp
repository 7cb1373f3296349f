// The virtual printer against a scriptable cloud on 127.0.0.1.
#include <regex>
#include <thread>

#include "codec/base64.hpp"
#include "proxy_fixture.hpp"

namespace rh::cloud::test {
namespace {

using rh::test::waitFor;

// Byte i is (7i + i/256) mod 256. For example i=1 gives 7, i=256 gives 1 and i=257 gives 8. Since
// 7 is odd, each block of 256 bytes holds every byte value.
std::string allByteValues(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

// The upload body with its random upload ID taken out (returned in `id`).
std::string withoutUploadId(const std::string& body, std::string& id) {
  // Matches only when upload_id is the last member and is 32 lowercase hex digits.
  static const std::regex re(R"re(,"upload_id":"([0-9a-f]{32})"\}$)re");
  std::smatch m;
  if (!std::regex_search(body, m, re)) return body;
  id = m[1];
  // Cuts the body where the match starts and puts back the closing brace the match removed.
  return body.substr(0, static_cast<std::size_t>(m.position(0))) + "}";
}

TEST_F(ProxyTest, AStreamArrivesAsOneUploadByteForByte) {
  // The code contains &, < and >: the upload body escapes them, while the log lines show them as
  // they are.
  setProxy(true, port, "PC 1&<x>");
  listen();
  const std::string small = allByteValues(1000);
  // Larger than one capture piece, and not a multiple of 3.
  const std::string large = allByteValues(3 * 1024 * 1024 + 7);
  sendJob(port, small);
  ASSERT_TRUE(waitLine("[Proxy] Successfully uploaded print job!"));
  sendJob(port, large);
  // waitLine would already find the first success line, so the second upload is awaited by count.
  ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] Successfully uploaded print job!") == 2; }));

  const auto reqs = cloud->requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string id1, id2;
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/base/print.php");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  // Members are in alphabetical order, with upload_id last.
  EXPECT_EQ(withoutUploadId(reqs[0].body, id1),
            "{\"printer_code\":\"PC 1\\u0026\\u003cx\\u003e\",\"priority\":5,\"raw_data\":\"" + base64::encode(small) +
                "\",\"source_app\":\"VirtualPrinter_Proxy\"}");
  EXPECT_EQ(withoutUploadId(reqs[1].body, id2),
            "{\"printer_code\":\"PC 1\\u0026\\u003cx\\u003e\",\"priority\":5,\"raw_data\":\"" + base64::encode(large) +
                "\",\"source_app\":\"VirtualPrinter_Proxy\"}");
  EXPECT_EQ(id1.size(), 32u);
  // Each capture gets its own upload ID.
  EXPECT_NE(id1, id2);

  const auto l = lines();
  ASSERT_GE(l.size(), 4u);
  // The listening line comes first and names the target code.
  EXPECT_EQ(l[0], "[Proxy] Virtual Cloud Printer listening on :" + std::to_string(port) + " (Forwarding to: PC 1&<x>)");
  EXPECT_TRUE(std::regex_match(l[1], std::regex(R"(\[Proxy\] New connection from 127\.0\.0\.1:[0-9]+)"))) << l[1];
  EXPECT_EQ(l[2], "[Proxy] Captured 1000 bytes, uploading to cloud printer PC 1&<x>...");
  EXPECT_EQ(l[3], "[Proxy] Successfully uploaded print job!");
  // Nothing stays in the spool after an accepted upload.
  EXPECT_TRUE(printer->spool().empty());
}

// Each cloud answer produces one exact result line. All of these answers are final: none keeps the
// job or sends it again.
TEST_F(ProxyTest, CloudAnswersAndTheirLines) {
  struct Case {
    Answer answer;
    std::string line;
  };
  // clang-format off
  const Case cases[] = {
      {{200, "{\"success\":true}"}, "[Proxy] Successfully uploaded print job!"},
      {{200, "{\"success\":false,\"error\":\"Printer offline\"}"}, "[Proxy] Upload failed: cloud API failed: Printer offline"},
      {{200, "{\"success\":\"true\"}"}, "[Proxy] Upload failed: cloud API failed: "},
      {{200, "<html>oops</html>"}, "[Proxy] Upload failed: cloud API failed: "},
      {{404, "no such printer"}, "[Proxy] Upload failed: cloud API error (status 404): no such printer"},
      {{400, "{\"error\":\"raw_data is empty\",\"success\":false}\n"},
       "[Proxy] Upload failed: cloud API error (status 400): {\"error\":\"raw_data is empty\",\"success\":false}\n"},
  };
  // clang-format on
  listen();
  std::size_t expected = 0;
  for (const auto& c : cases) {
    // The answer is captured by value, so the script stays valid after the loop moves on.
    cloud->setScript([a = c.answer](const Recorded&, std::size_t) { return a; });
    sendJob(port, "job");
    ++expected;
    ASSERT_TRUE(waitFor([&] {
      // One result line, success or failure, is expected per job sent so far.
      return countLines("[Proxy] Upload failed") + countLines("[Proxy] Successfully") == expected;
    })) << c.line;
    EXPECT_EQ(lines().back(), c.line);
    // Final answers: nothing kept, nothing sent again.
    EXPECT_TRUE(printer->spool().empty()) << c.line;
  }
  EXPECT_EQ(cloud->count(), expected);
  EXPECT_EQ(countLines("[Proxy] Print job kept"), 0u);
}

// An empty printer code fails before any request is made, although the capture line is still
// logged, with an empty name.
TEST_F(ProxyTest, WithoutAPrinterCodeNothingIsSent) {
  setProxy(true, port, "");
  listen();
  sendJob(port, "job");
  ASSERT_TRUE(waitLine("[Proxy] Upload failed: no target printer code configured"));
  EXPECT_TRUE(sawLine("[Proxy] Captured 3 bytes, uploading to cloud printer ..."));
  EXPECT_EQ(cloud->count(), 0u);
}

// The target code is read when the stream ends, not when the connection opens: it is changed
// halfway through and the upload uses the new one.
TEST_F(ProxyTest, ThePrinterCodeIsReadWhenTheStreamEnds) {
  listen();
  net::io_context ioc;
  tcp::socket s(ioc);
  ASSERT_TRUE(connectTo(s, port));
  net::write(s, net::buffer(std::string("first half ")));
  ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] New connection from") == 1; }));
  setProxy(true, port, "PC-NEW");
  net::write(s, net::buffer(std::string("second half")));
  s.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(waitLine("[Proxy] Successfully uploaded print job!"));
  // "first half " and "second half" are 11 bytes each, so one capture of 22 bytes.
  EXPECT_TRUE(sawLine("[Proxy] Captured 22 bytes, uploading to cloud printer PC-NEW..."));
  ASSERT_EQ(cloud->count(), 1u);
  EXPECT_EQ(cloud->requests()[0].body.rfind("{\"printer_code\":\"PC-NEW\",", 0), 0u);
}

// After many restarts exactly one accept loop remains, on the last port; turning the proxy off
// leaves none.
TEST_F(ProxyTest, RestartsLeaveExactlyOneAcceptLoopAndNoAcceptError) {
  auto& p = listen();
  // A second start while listening does nothing and says nothing.
  p.start();
  const std::uint16_t second = freePort();
  for (int i = 0; i < 20; ++i) {
    // Even i picks `second` and odd i picks `port`, so the last restart (i = 19) leaves the proxy
    // on `port`.
    setProxy(true, i % 2 ? port : second, "PC-1");
    p.restartTCPProxy();
  }
  // Ends on `port` (i = 19).
  // Starts that find a listener in place return quietly; the old loops end.
  ASSERT_TRUE(waitFor([&] { return p.listening() && p.acceptLoops() == 1; }));
  EXPECT_GE(countLines("[Proxy] Virtual Cloud Printer listening on"), 2u);
  sendJob(port, "after restarts");
  ASSERT_TRUE(waitLine("[Proxy] Successfully uploaded print job!"));
  net::io_context ioc;
  tcp::socket s(ioc);
  // The port used by earlier restarts no longer accepts connections.
  EXPECT_FALSE(connectTo(s, second));

  // Disabled: the loop ends and nothing listens.
  setProxy(false, port, "PC-1");
  p.restartTCPProxy();
  ASSERT_TRUE(waitFor([&] { return p.acceptLoops() == 0; }));
  EXPECT_FALSE(p.listening());
  tcp::socket s2(ioc);
  EXPECT_FALSE(connectTo(s2, port));
  // Twenty restarts in the loop and one more to disable.
  EXPECT_EQ(countLines("[Proxy] Restarting Virtual Cloud Printer..."), 21u);
  EXPECT_EQ(countLines("[Proxy] Accept error"), 0u);
  EXPECT_EQ(countLines("[Proxy] Failed to start listener"), 0u);
}

// A port already bound by the test makes the start fail. It logs exactly one line, and no listener
// or loop is left behind.
TEST_F(ProxyTest, APortInUseGivesOneFailedListenerLine) {
  net::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(net::ip::address_v4::any(), port));
  auto& p = make();
  p.start();
  const std::string prefix = "[Proxy] Failed to start listener on :" + std::to_string(port) +
                             ": listen tcp :" + std::to_string(port) + ": bind: ";
  ASSERT_TRUE(waitFor([&] { return countLines(prefix) == 1; }));
  EXPECT_FALSE(p.listening());
  EXPECT_EQ(p.acceptLoops(), 0);
  EXPECT_EQ(lines().size(), 1u);
}

// Whether a close with a zero linger resets the connection here; Wine's
// socket layer closes gracefully instead.
bool zeroLingerResets() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket client(ioc), server(ioc);
  client.connect(a.local_endpoint());
  a.accept(server);
  net::write(client, net::buffer(std::string("x")));
  client.set_option(net::socket_base::linger(true, 0));
  client.close();
  char buf[8];
  boost::system::error_code ec;
  while (!ec) server.read_some(net::buffer(buf), ec);
  return ec != net::error::eof;
}

// A reset in mid-stream is logged as a read error and drops the partial capture without uploading
// it.
TEST_F(ProxyTest, ABrokenStreamIsDropped) {
  if (!zeroLingerResets()) GTEST_SKIP() << "this socket layer cannot break a connection";
  listen();
  {
    net::io_context ioc;
    tcp::socket s(ioc);
    ASSERT_TRUE(connectTo(s, port));
    net::write(s, net::buffer(std::string("half a receipt")));
    ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] New connection from") == 1; }));
    // Closing with a zero linger resets the connection.
    s.set_option(net::socket_base::linger(true, 0));
    s.close();
  }
  // Neither the "Captured" line nor an upload follows the read error.
  ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] Error reading data: read tcp ") == 1; })) << lines().back();
  EXPECT_EQ(countLines("[Proxy] Captured"), 0u);
  EXPECT_EQ(cloud->count(), 0u);
}

// 1001 bytes exceeds the 1000-byte cap and is dropped, while exactly 1000 is uploaded, so the cap
// is inclusive. A connection that stays open and silent past 300ms is ended and its bytes dropped.
TEST_F(ProxyTest, SizeAndSilenceBounds) {
  options.limits.maxCaptureBytes = 1000;
  options.limits.silenceLimit = 300ms;
  listen();

  sendJob(port, std::string(1001, 'x'));
  ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] Capture from 127.0.0.1:") == 1; }));
  EXPECT_TRUE(std::regex_match(
      lines().back(),
      std::regex(R"(\[Proxy\] Capture from 127\.0\.0\.1:[0-9]+ exceeds 1000 bytes: dropped, not uploaded)")))
      << lines().back();

  sendJob(port, std::string(1000, 'x'));
  ASSERT_TRUE(waitLine("[Proxy] Successfully uploaded print job!"));

  {
    // Sends and then says nothing, without closing: ended and dropped.
    net::io_context ioc;
    tcp::socket s(ioc);
    ASSERT_TRUE(connectTo(s, port));
    net::write(s, net::buffer(std::string("0123456789")));
    char c;
    boost::system::error_code ec;
    // Blocks until the proxy closes the connection after the silence limit; either a normal end of
    // stream or a reset is accepted.
    s.read_some(net::buffer(&c, 1), ec);  // returns when the printer ends the connection
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  }
  ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] Connection from") == 1; }));
  EXPECT_TRUE(std::regex_match(
      lines().back(),
      std::regex(
          R"(\[Proxy\] Connection from 127\.0\.0\.1:[0-9]+ sent nothing for 300ms and did not close: ended, 10 bytes dropped)")))
      << lines().back();
  // Of the three captures, only the 1000-byte one reached the cloud.
  EXPECT_EQ(cloud->count(), 1u);
}

TEST_F(ProxyTest, FailedUploadsWaitInTheSpoolAndGoOutInArrivalOrderWithTheirIds) {
  std::atomic<bool> cloudUp{false};
  // Answers 503 until cloudUp is set, then the default answer.
  cloud->setScript([&](const Recorded&, std::size_t) { return cloudUp ? Answer{} : Answer{503, "busy"}; });
  listen();
  sendJob(port, "first");
  ASSERT_TRUE(waitLine("[Proxy] Upload failed: cloud API error (status 503): busy"));
  // The spool's default maximum age appears as 24h0m0s.
  ASSERT_TRUE(waitLine("[Proxy] Print job kept in the spool; retrying for up to 24h0m0s"));
  ASSERT_TRUE(waitFor([&] {
    // At least two failed retries must happen before the second job arrives, so that job finds the
    // first still waiting.
    return countLines("[Proxy] Retry of spooled print job failed: cloud API error (status 503): busy; next try in ") >=
           2;
  }));
  sendJob(port, "second");
  // While older jobs wait, a new capture goes straight into the spool behind them instead of being
  // uploaded at once.
  ASSERT_TRUE(waitLine("[Proxy] Earlier print jobs still wait for the cloud: this one waits behind them in the spool"));
  EXPECT_EQ(printer->spool().list().size(), 2u);

  cloudUp = true;
  ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] Successfully uploaded spooled print job") == 2; }));
  EXPECT_TRUE(printer->spool().empty());

  // Each capture keeps one upload ID across its tries; the two arrive in order.
  std::vector<std::pair<std::string, std::string>> tries;  // id, data
  for (const auto& r : cloud->requests()) {
    std::string id;
    const std::string rest = withoutUploadId(r.body, id);
    // Takes the first 8 base64 characters of raw_data. "second" (6 bytes) encodes to exactly 8;
    // "first" (5 bytes) encodes to 8 including one '=' pad.
    tries.emplace_back(id, rest.substr(rest.find("\"raw_data\":\"") + 12, 8));
  }
  // The last two tries are "first" then "second", so the spool sends in arrival order.
  const auto& last = tries.back();
  EXPECT_EQ(last.second, base64::encode("second"));
  const auto& beforeLast = tries[tries.size() - 2];
  EXPECT_EQ(beforeLast.second, base64::encode("first").substr(0, 8));
  // Every try of the same capture carries that capture's upload ID.
  for (const auto& t : tries) {
    if (t.second == beforeLast.second) {
      EXPECT_EQ(t.first, beforeLast.first);
    }
    if (t.second == last.second) {
      EXPECT_EQ(t.first, last.first);
    }
  }
  EXPECT_NE(last.first, beforeLast.first);
  EXPECT_EQ(countLines("[Proxy] Accept error"), 0u);
  // Stops the printer while cloudUp, which the script reads by reference, still exists.
  printer.reset();  // before the script's state goes
}

TEST_F(ProxyTest, TheSpoolOutlivesTheAgentAndHonoursItsBounds) {
  // The cloud cannot be reached at all: nothing listens on its port.
  (void)store->update([&](CloudConfig& c) { c.CloudURL = "http://127.0.0.1:" + std::to_string(freePort()) + "/base"; });
  // The first retry waits an hour, so no retry runs during this phase.
  options.spool.firstPause = 1h;  // no tries while this agent runs
  listen();
  for (const char* job : {"job one", "job two"}) {
    sendJob(port, job);
    ASSERT_TRUE(
        waitFor([&, job] { return printer->spool().list().size() == (std::string(job) == "job one" ? 1u : 2u); }));
  }
  // Only the first job tried a direct upload; the second went straight into the spool behind it.
  EXPECT_EQ(countLines("[Proxy] Upload failed: Post \"http://127.0.0.1:"), 1u);
  const auto kept = printer->spool().list();
  // The spool entries outlive the printer object: the next listen() finds them, as the checks
  // after it show.
  printer.reset();  // the agent ends

  // A spool cap that holds two of them: a third capture pushes out the oldest.
  options.spool.maxBytes = kept[0].bytes + kept[1].bytes + 10;
  options.spool.maxAge = 1h;
  const auto retries = countLines("[Proxy] Retry of spooled print job failed");
  listen();
  // The resumed retries try the oldest once, then pause.
  ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] Retry of spooled print job failed") > retries; }));
  sendJob(port, "job 3!!");
  ASSERT_TRUE(waitLine("[Proxy] Spool holds more than its limit: dropped the oldest print job (upload " +
                       kept[0].uploadId + ", " + std::to_string(kept[0].bytes) + " bytes)"));
  ASSERT_EQ(printer->spool().list().size(), 2u);
  // The oldest entry was dropped, so "job two" is now first.
  EXPECT_EQ(printer->spool().list()[0].uploadId, kept[1].uploadId);
  printer.reset();

  // Back with the cloud reachable: what waited goes out, oldest first, even
  // with the virtual printer now off.
  (void)store->update([&](CloudConfig& c) { c.CloudURL = cloudURL(); });
  // The proxy is turned off, yet resumeSpool still sends what waited.
  setProxy(false, port, "PC-1");
  options.spool.firstPause = 20ms;
  make().resumeSpool();
  ASSERT_TRUE(waitFor([&] { return cloud->count() == 2 && printer->spool().empty(); }));
  const auto reqs = cloud->requests();
  // Oldest first: "job two" goes out under its original upload ID, then "job 3!!".
  EXPECT_NE(reqs[0].body.find(base64::encode("job two")), std::string::npos);
  EXPECT_NE(reqs[0].body.find(kept[1].uploadId), std::string::npos);
  EXPECT_NE(reqs[1].body.find(base64::encode("job 3!!")), std::string::npos);
}

// Retries stop once a job is older than maxAge, with a line naming the upload, the age limit and
// the last error. A final answer such as 404 during a retry also ends it.
TEST_F(ProxyTest, ASpooledUploadIsGivenUpAfterItsTime) {
  options.spool.maxAge = 200ms;
  cloud->setScript([](const Recorded&, std::size_t) { return Answer{500, "down"}; });
  listen();
  sendJob(port, "too late");
  ASSERT_TRUE(waitFor([&] { return countLines("[Proxy] Gave up on spooled print job (upload ") == 1; }));
  EXPECT_TRUE(std::regex_match(
      lines().back(),
      std::regex(
          R"(\[Proxy\] Gave up on spooled print job \(upload [0-9a-f]{32}\) after 200ms: cloud API error \(status 500\): down)")))
      << lines().back();
  EXPECT_TRUE(printer->spool().empty());
  // A refusal from the cloud while retrying is final too.
  options.spool.maxAge = 1h;
  printer.reset();
  std::atomic<int> n{0};
  cloud->setScript([&](const Recorded&, std::size_t) {
    // The first answer, 502, keeps the job for a retry; the 404 on that retry is final.
    return ++n == 1 ? Answer{502, "gateway"} : Answer{404, "gone"};
  });
  listen();
  sendJob(port, "refused later");
  ASSERT_TRUE(waitLine("[Proxy] Upload failed: cloud API error (status 404): gone"));
  // After the final refusal the job is removed from the spool instead of being retried again.
  EXPECT_TRUE(waitFor([&] { return printer->spool().empty(); }));
  printer.reset();
}

}  // namespace
}  // namespace rh::cloud::test
