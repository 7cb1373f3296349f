#include "printing/network_print.hpp"

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "printing/send_queue.hpp"

namespace rh {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kDialLimit = 5s;
// Waiting for the printer to acknowledge the tail gives up when the queue has
// not shrunk for this long; the close is then an ordinary one.
constexpr auto kDrainStall = 10s;
constexpr auto kDrainPollMax = 50ms;

// The system's text with a lower-case start, the way socket errors are
// usually quoted inside a longer message.
std::string reason(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Splits "host:port" at its last colon; "[v6]:port" loses its brackets.
void splitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

// Four decimal numbers up to 255 without leading zeros. Anything else made
// of digits and dots is no address: some system parsers would take "010" as
// octal 8, and a resolver may read such text in other ways still.
bool plainDottedQuad(std::string_view host) {
  int parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// A port written in digits, as a number (any value past 65535 stands for
// "too large"); nothing for a port with other characters, a service name.
std::optional<unsigned long> decimalPort(const std::string& port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto significant = port.find_first_not_of('0');
  if (significant == std::string::npos) return 0;
  if (port.size() - significant > 5) return 65536;
  return std::stoul(port.substr(significant));
}

class Job {
 public:
  Job(const std::string& address, std::string_view data)
      : address_(address), data_(data), resolver_(ioc_), socket_(ioc_), timer_(ioc_) {}

  Error run() {
    if (auto err = dial()) return err;
    return send();
  }

 private:
  Error dial() {
    std::string host, port;
    splitHostPort(address_, host, port);
    // The system's resolver would wrap a port over 65535 and read octets
    // with leading zeros as octal: both print to a printer nobody named.
    const auto number = decimalPort(port);
    if (number && *number > 65535) return "dial tcp " + address_ + ": address " + port + ": invalid port";
    const bool dotted = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    if (dotted && !plainDottedQuad(host)) return "dial tcp " + address_ + ": lookup " + host + ": no such host";
    error_code numeric;
    const auto ip = net::ip::make_address(host, numeric);
    std::optional<error_code> lookupError, connectError;
    bool timedOut = false;

    timer_.expires_after(kDialLimit);
    timer_.async_wait([&](const error_code& ec) {
      if (ec) return;
      timedOut = true;
      resolver_.cancel();
      error_code ignored;
      socket_.close(ignored);
    });
    auto connect = [&](const auto& endpoints) {
      net::async_connect(socket_, endpoints, [&](const error_code& ec, const tcp::endpoint&) {
        connectError = ec;
        timer_.cancel();
      });
    };
    // A numeric address needs no lookup (and no resolver thread).
    if (!numeric && number) {
      connect(std::array{tcp::endpoint(ip, static_cast<unsigned short>(*number))});
    } else {
      resolver_.async_resolve(host, port, [&](const error_code& ec, const tcp::resolver::results_type& results) {
        if (ec) {
          lookupError = ec;
          timer_.cancel();
          return;
        }
        connect(results);
      });
    }
    ioc_.run();
    ioc_.restart();

    if (timedOut) return "dial tcp " + address_ + ": i/o timeout";
    if (lookupError) return "dial tcp " + address_ + ": lookup: " + reason(*lookupError);
    if (connectError && *connectError) return "dial tcp " + address_ + ": connect: " + reason(*connectError);
    return std::nullopt;
  }

  Error send() {
    std::optional<error_code> writeError;
    bool peerDone = false;  // the printer closed or reset its side

    // Whatever the printer sends back is taken and dropped the whole time,
    // so its status bytes never sit unread when the socket closes (an
    // unread byte turns the close into a reset that can drop the job's tail).
    std::array<char, 4096> scratch;
    std::function<void()> readMore = [&] {
      socket_.async_read_some(net::buffer(scratch), [&](const error_code& ec, std::size_t) {
        if (ec) {
          peerDone = true;
          return;
        }
        readMore();
      });
    };

    std::uint64_t lastQueued = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    auto pollEvery = 1ms;
    std::function<void()> waitAcked = [&] {
      const auto queued = unacknowledgedBytes(static_cast<std::uintptr_t>(socket_.native_handle()), data_.size());
      const auto now = std::chrono::steady_clock::now();
      if (queued && *queued != lastQueued) {
        lastQueued = *queued;
        lastProgress = now;
      }
      if (!queued || *queued == 0 || peerDone || now - lastProgress >= kDrainStall) {
        error_code ignored;
        socket_.cancel(ignored);
        return;
      }
      timer_.expires_after(pollEvery);
      pollEvery = std::min<std::chrono::milliseconds>(pollEvery * 2, kDrainPollMax);
      timer_.async_wait([&](const error_code& ec) {
        if (!ec) waitAcked();
      });
    };

    net::async_write(socket_, net::buffer(data_.data(), data_.size()), [&](const error_code& ec, std::size_t) {
      writeError = ec;
      if (ec) {
        error_code ignored;
        socket_.cancel(ignored);
        return;
      }
      lastProgress = std::chrono::steady_clock::now();
      lastQueued = data_.size();
      waitAcked();
    });
    readMore();
    ioc_.run();

    error_code ignored;
    socket_.close(ignored);
    if (writeError && *writeError) return "write tcp " + address_ + ": " + reason(*writeError);
    return std::nullopt;
  }

  std::string address_;
  std::string_view data_;
  net::io_context ioc_{1};
  tcp::resolver resolver_;
  tcp::socket socket_;
  net::steady_timer timer_;
};

}  // namespace

Error printNetwork(std::string address, std::string_view rawData) {
  if (address.find(':') == std::string::npos) address += ":9100";
  try {
    return Job(address, rawData).run();
  } catch (const std::exception& e) {
    return std::string("print to ") + address + ": " + e.what();
  }
}

}  // namespace rh
