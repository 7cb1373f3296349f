#include "printing/network_print.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "printing/send_queue.hpp"
#include "support/cups_rig.hpp"

namespace rh {
namespace {

using test::CaptureSink;
using test::SinkOptions;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

std::string address(const CaptureSink& sink) { return "127.0.0.1:" + std::to_string(sink.port()); }

TEST(PrintNetwork, JobsArriveByteForByteOnOneConnectionEach) {
  CaptureSink sink;
  const std::string big = pattern(4 << 20);
  ASSERT_EQ(printNetwork(address(sink), big), std::nullopt);
  ASSERT_TRUE(sink.waitFinished(1));
  ASSERT_EQ(printNetwork(address(sink), ""), std::nullopt);  // opened and closed, nothing sent
  ASSERT_TRUE(sink.waitFinished(2));
  const auto got = sink.finished();
  EXPECT_TRUE(got[0].bytes == big);
  EXPECT_TRUE(got[0].endedCleanly);
  EXPECT_TRUE(got[1].bytes.empty());
  EXPECT_TRUE(got[1].endedCleanly);
}

TEST(PrintNetwork, RefusedConnectionNamesOperationAddressAndReason) {
  // A port that was just free on 127.0.0.1: nothing listens there.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  EXPECT_EQ(printNetwork(addr, "x"), "dial tcp " + addr + ": connect: connection refused");
}

// Texts the system's resolver would turn into another printer: a port past
// 65535 wrapped around, octets with leading zeros read as octal.
TEST(PrintNetwork, AddressesThatWouldReachAnotherPrinterAreRefused) {
  CaptureSink sink({.host = "127.0.0.8"});
  const std::string port = std::to_string(sink.port());
  const std::string wrapped = std::to_string(sink.port() + 65536);
  const std::pair<std::string, std::string> refused[] = {
      {"127.0.0.8:" + wrapped, "dial tcp 127.0.0.8:" + wrapped + ": address " + wrapped + ": invalid port"},
      {"127.000.000.010:" + port, "dial tcp 127.000.000.010:" + port + ": lookup 127.000.000.010: no such host"},
      {"127.0.0.8:0123456789", "dial tcp 127.0.0.8:0123456789: address 0123456789: invalid port"},
  };
  for (const auto& [addr, text] : refused) EXPECT_EQ(printNetwork(addr, "x"), text);
  // A leading zero in the port is still the same decimal port.
  EXPECT_EQ(printNetwork("127.0.0.8:0" + port, "ok"), std::nullopt);
  ASSERT_TRUE(sink.waitFinished(1));
  ASSERT_EQ(sink.finished().size(), 1u);
  EXPECT_EQ(sink.finished()[0].bytes, "ok");
}

TEST(PrintNetwork, PeerThatClosesMidWriteIsAWriteError) {
  CaptureSink sink({.closeAfter = 64 * 1024});
  const auto err = printNetwork(address(sink), pattern(32 << 20));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("write tcp " + address(sink) + ": ", 0), 0u) << *err;
}

// A receipt printer that reports status while it slowly takes a large job.
constexpr SinkOptions kChattyPrinter{.statusEvery = 64 * 1024, .readPause = std::chrono::microseconds(500)};

TEST(PrintNetwork, StatusBytesFromThePrinterDoNotCutTheJobsTail) {
  CaptureSink sink(kChattyPrinter);
  {
    // The wait needs the system to report unacknowledged bytes (Linux;
    // Windows 10 1703 and later); Wine does not.
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket probe(ioc);
    probe.connect({net::ip::make_address("127.0.0.1"), sink.port()});
    if (!unacknowledgedBytes(static_cast<std::uintptr_t>(probe.native_handle()), 0)) {
      GTEST_SKIP() << "this system does not report unacknowledged bytes";
    }
  }
  ASSERT_TRUE(sink.waitFinished(1));
  const std::string job = pattern(8 << 20);
  ASSERT_EQ(printNetwork(address(sink), job), std::nullopt);
  ASSERT_TRUE(sink.waitFinished(2));
  const auto got = sink.finished()[1];
  EXPECT_TRUE(got.endedCleanly) << got.error;
  EXPECT_EQ(got.bytes.size(), job.size());
  EXPECT_TRUE(got.bytes == job);
}

// The fault the wait mends: write everything, close at once. The unread
// status bytes turn the close into a reset and the tail never arrives.
TEST(PrintNetwork, ClosingWithUnreadStatusBytesLosesTheTail) {
  namespace net = boost::asio;
  CaptureSink sink(kChattyPrinter);
  const std::string job = pattern(8 << 20);
  {
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), sink.port()});
    net::write(s, net::buffer(job));
    ASSERT_TRUE(test::waitFor([&] { return s.available() > 0; }));
  }
  ASSERT_TRUE(sink.waitFinished(1));
  EXPECT_LT(sink.finished()[0].bytes.size(), job.size());
}

}  // namespace
}  // namespace rh
