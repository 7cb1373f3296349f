/*
 * Implements the shared test helpers: a uniquely named temporary folder, condition polling, a raw
 * HTTP/1.1 client that sends bytes verbatim and parses one answer, a request builder over it, a
 * runner that serves an http::HttpServer on its own thread, a catch-all handler and whole-file
 * read and write. The client reads the headers first, then decides from the status and
 * Content-Length how many body bytes to wait for, falling back to reading until the server closes.
 */
#include "support/test_support.hpp"

#include <boost/asio.hpp>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

namespace rh::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  // Up to 100 random names; create_directory returns false when the name exists, so a clash just
  // tries another.
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("rh-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added first so a folder a test left unreadable or unwritable can still
  // be removed; errors are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The condition is checked at least once, then every 5 ms until it holds or the deadline passes.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string HttpReply::header(const std::string& name) const {
  auto it = headers.find(name);
  // Names are stored lower-cased, so `name` must be lower case; a missing header gives "".
  return it == headers.end() ? std::string() : it->second;
}

HttpReply rawRequest(std::uint16_t port, const std::string& request, bool headOnly, std::chrono::milliseconds timeout) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(sock, net::buffer(request));
  HttpReply reply;
  std::string& raw = reply.raw;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t headerEnd = std::string::npos;
  std::size_t want = std::string::npos;
  char buf[65536];
  sock.non_blocking(true);
  for (;;) {
    // Done once the headers and `want` body bytes are in; with `want` unknown the loop runs until
    // the peer closes.
    if (headerEnd != std::string::npos && want != std::string::npos && raw.size() >= headerEnd + want) break;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for the answer");
    boost::system::error_code ec;
    const std::size_t n = sock.read_some(net::buffer(buf), ec);
    if (ec == net::error::would_block) {
      // A read that would block waits for readability and tries again.
      sock.wait(tcp::socket::wait_read, ec);
      continue;
    }
    if (ec) break;  // closed
    raw.append(buf, n);
    if (headerEnd == std::string::npos) {
      const auto pos = raw.find("\r\n\r\n");
      if (pos == std::string::npos) continue;
      headerEnd = pos + 4;
      std::size_t lineEnd = raw.find("\r\n");
      reply.statusLine = raw.substr(0, lineEnd);
      // The three digits after "HTTP/1.1 ": in "HTTP/1.1 200 OK" offset 9 gives 200.
      reply.status = std::stoi(reply.statusLine.substr(9, 3));
      std::size_t p = lineEnd + 2;
      while (p < pos) {
        const auto e = raw.find("\r\n", p);
        const std::string line = raw.substr(p, e - p);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // "Content-Length:  12" becomes the entry ("content-length", "12") once the name is
        // lowered and leading spaces are stripped.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        reply.headers.emplace(name, value);
        p = e + 2;
      }
      // HEAD answers, 304, 204 and 1xx carry no body, so nothing more is awaited; otherwise
      // Content-Length sets the count.
      if (headOnly || reply.status == 304 || reply.status == 204 || reply.status / 100 == 1)
        want = 0;
      else if (reply.has("content-length"))
        want = std::stoull(reply.header("content-length"));
    }
  }
  // A close before the blank line means no answer could be parsed.
  if (headerEnd == std::string::npos) throw std::runtime_error("connection closed before an answer: " + raw);
  // The body is `want` bytes after the headers, or everything after them when the length was
  // unknown.
  reply.body = raw.substr(headerEnd, want == std::string::npos ? std::string::npos : want);
  return reply;
}

HttpReply request(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                  const std::map<std::string, std::string>& headers) {
  // Connection: close makes the server end the connection after its answer, which ends a read that
  // has no Content-Length.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST with no body still sends "Content-Length: 0", while a GET with none sends no length.
  if (!body.empty() || (method != "GET" && method != "HEAD" && method != "OPTIONS"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return rawRequest(port, req, method == "HEAD");
}

ServerRunner::ServerRunner(std::shared_ptr<http::Handler> handler, http::ServerOptions options) {
  options.host = options.host.empty() ? "127.0.0.1" : options.host;
  // The port is forced to 0 so the system chooses one.
  options.port = 0;
  server_ = std::make_shared<http::HttpServer>(std::move(handler), options);
  thread_ = std::make_unique<std::thread>([s = server_] { (void)s->listenAndServe(); });
  // Waits up to 10 seconds for the bound port and throws without one.
  auto port = server_->waitListening(std::chrono::seconds(10));
  if (!port) throw std::runtime_error("test server failed to listen");
  port_ = *port;
}

ServerRunner::~ServerRunner() {
  server_->shutdown(std::chrono::seconds(5));
  // Handlers that outlive the deadline keep the serve loop alive; wait for them.
  thread_->join();
}

std::shared_ptr<http::Handler> catchAll(std::function<http::Response(http::Request&)> fn) {
  auto r = std::make_shared<http::Router>();
  r->add({"/", http::HeaderSet::none, http::anyMethod(), true,
          [fn = std::move(fn)](http::Request& req, http::Response& res) { res = fn(req); }});
  return r;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // An unreadable file leaves the stream failed, so the range is empty and "" comes back.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  // Binary mode with truncation leaves exactly these bytes, with no line-ending translation.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace rh::test
