#include "printing/network_print.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "printing/send_queue.hpp"
#include "support/cups_rig.hpp"

namespace rh {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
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
  net::io_context ioc;
  tcp::acceptor probe(ioc, {net::ip::make_address("127.0.0.1"), 0});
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
  // clang-format off
  const std::pair<std::string, std::string> refused[] = {
      {"127.0.0.8:" + wrapped, "dial tcp 127.0.0.8:" + wrapped + ": address " + wrapped + ": invalid port"},
      {"127.000.000.010:" + port, "dial tcp 127.000.000.010:" + port + ": lookup 127.000.000.010: no such host"},
      {"127.0.0.8:0123456789", "dial tcp 127.0.0.8:0123456789: address 0123456789: invalid port"},
  };
  // clang-format on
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

// Counting what the printer acknowledged needs the system's help (Linux;
// Windows 10 1703 and later); Wine gives none.
bool systemCountsAcknowledgedBytes() {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  tcp::socket probe(ioc);
  probe.connect(acceptor.local_endpoint());
  return acknowledgedBytes(static_cast<std::uintptr_t>(probe.native_handle())).has_value();
}

TEST(PrintNetwork, StatusBytesFromThePrinterDoNotCutTheJobsTail) {
  if (!systemCountsAcknowledgedBytes()) GTEST_SKIP() << "this system does not count acknowledged bytes";
  CaptureSink sink(kChattyPrinter);
  const std::string job = pattern(8 << 20);
  ASSERT_EQ(printNetwork(address(sink), job), std::nullopt);
  ASSERT_TRUE(sink.waitFinished(1));
  const auto got = sink.finished()[0];
  EXPECT_TRUE(got.endedCleanly) << got.error;
  EXPECT_EQ(got.bytes.size(), job.size());
  EXPECT_TRUE(got.bytes == job);
}

// Printers that do not take the whole job. Each takes one connection.
enum class Misbehaviour {
  ResetsAfter4KiB,  // reads 4 KiB, then resets the connection
  ClosesUnread,     // closes at once, reading nothing
  NeverReads,       // keeps the connection with a small window, reading nothing
};

class FaultyPrinter {
 public:
  explicit FaultyPrinter(Misbehaviour how) : acceptor_(ioc_) {
    acceptor_.open(tcp::v4());
    // The window stays far below the job, so most of it stays queued.
    if (how == Misbehaviour::NeverReads) acceptor_.set_option(net::socket_base::receive_buffer_size(4096));
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this, how] {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      if (how == Misbehaviour::ResetsAfter4KiB) {
        std::string head(4096, '\0');
        net::read(s, net::buffer(head), ec);
        s.set_option(net::socket_base::linger(true, 0), ec);
      } else if (how == Misbehaviour::NeverReads) {
        std::unique_lock lock(mu_);
        released_.wait(lock, [&] { return done_; });
      }
      s.close(ec);
    });
  }
  ~FaultyPrinter() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    released_.notify_all();
    // Nobody may have connected: one connection ends the accept.
    tcp::socket poke(ioc_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::mutex mu_;  // guards done_; released_ signals it
  std::condition_variable released_;
  bool done_ = false;
  std::thread thread_;
};

// The acknowledged count named in a failure text, checked against the job.
void expectAcknowledgedPart(const std::string& text, std::size_t job, bool wholeAllowed) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("; the printer acknowledged ([0-9]+) of ([0-9]+) bytes$"))) << text;
  EXPECT_EQ(m[2].str(), std::to_string(job));
  const auto acked = std::stoull(m[1].str());
  if (wholeAllowed) {
    EXPECT_LE(acked, job) << text;
  } else {
    EXPECT_LT(acked, job) << text;
  }
}

TEST(PrintNetwork, PrinterThatEndsTheConnectionEarlyFailsTheJob) {
  const bool counted = systemCountsAcknowledgedBytes();
  struct Case {
    const char* name;
    Misbehaviour how;
    std::size_t job;
    std::vector<std::string> prefixes;  // "{}" stands for the address
    bool wholeMayBeAcknowledged;        // its system took the job, the printer threw it away
  };
  // clang-format off
  const Case cases[] = {
      {"64 KiB, reset after 4 KiB", Misbehaviour::ResetsAfter4KiB, 64 << 10,
       {"close tcp {}: connection reset by peer; "}, true},
      {"1 MiB, reset after 4 KiB", Misbehaviour::ResetsAfter4KiB, 1 << 20,
       {"close tcp {}: connection reset by peer; ", "write tcp {}: "}, false},
      {"1 KiB, closed unread", Misbehaviour::ClosesUnread, 1 << 10,
       {"close tcp {}: connection reset by peer; ", "close tcp {}: connection closed by peer; "}, true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A close before the job arrived looks like an ordinary end unless the
    // system counts what was acknowledged.
    if (c.how == Misbehaviour::ClosesUnread && !counted) continue;
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      FaultyPrinter printer(c.how);
      const auto err = printNetwork(printer.address(), pattern(c.job));
      ASSERT_TRUE(err.has_value());
      bool known = false;
      for (auto prefix : c.prefixes) {
        prefix.replace(prefix.find("{}"), 2, printer.address());
        known = known || err->rfind(prefix, 0) == 0;
      }
      EXPECT_TRUE(known) << *err;
      if (counted) expectAcknowledgedPart(*err, c.job, c.wholeMayBeAcknowledged);
    }
  }
}

TEST(PrintNetwork, PrinterThatStopsTakingDataFailsOnceTheWaitRunsOut) {
  if (!systemCountsAcknowledgedBytes()) GTEST_SKIP() << "this system does not count acknowledged bytes";
  NetworkPrinter network({.dial = std::chrono::seconds(5), .drainStall = std::chrono::milliseconds(300)});
  FaultyPrinter printer(Misbehaviour::NeverReads);
  const std::size_t job = 64 << 10;
  const auto err = network.print(printer.address(), pattern(job));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("close tcp " + printer.address() + ": the printer took no data for 300ms; ", 0), 0u) << *err;
  expectAcknowledgedPart(*err, job, false);
}

TEST(PrintNetwork, StoppingEndsJobsInFlightAndRefusesNewOnes) {
  NetworkPrinter network;
  FaultyPrinter printer(Misbehaviour::NeverReads);
  // Far more than the buffers on both sides hold: the write never ends.
  const std::string job(64 << 20, 'x');
  auto inFlight = std::async(std::launch::async, [&] { return network.print(printer.address(), job); });
  ASSERT_EQ(inFlight.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(network.stop(std::chrono::seconds(5)));
  const std::string stopped = "print to " + printer.address() + ": network printing stopped";
  EXPECT_EQ(inFlight.get(), stopped);
  EXPECT_EQ(network.print(printer.address(), "x"), stopped);
}

}  // namespace
}  // namespace rh
