#pragma once
// Test helpers shared by every test binary: a private folder per test,
// waiting on a condition instead of sleeping, and a client that speaks raw
// HTTP/1.1 bytes so answers can be checked byte for byte.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "http/http_server.hpp"
#include "http/router.hpp"

namespace rh::test {

// A fresh temporary folder, removed with everything in it.
// A file's whole contents ("" when it cannot be read), and a file written
// with exactly these bytes.
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `condition` until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// One parsed answer.
struct HttpReply {
  int status = 0;
  std::string statusLine;                           // "HTTP/1.1 200 OK"
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;  // every byte received
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const;
};

// Sends `request` verbatim to 127.0.0.1:port and reads one answer (by
// Content-Length, or to the close). `headOnly` for answers to HEAD.
HttpReply rawRequest(std::uint16_t port, const std::string& request, bool headOnly = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Builds and sends a request with Host, Content-Length and Connection: close.
HttpReply request(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::string& body = "", const std::map<std::string, std::string>& headers = {});

// Routes every request, whatever its path and method, to `fn` on a worker
// thread: for stand-in peers that script their own answers.
std::shared_ptr<http::Handler> catchAll(std::function<http::Response(http::Request&)> fn);

// Runs a server on 127.0.0.1 with an ephemeral port until destroyed.
class ServerRunner {
 public:
  explicit ServerRunner(std::shared_ptr<http::Handler> handler, http::ServerOptions options = {});
  ~ServerRunner();
  std::uint16_t port() const { return port_; }
  http::HttpServer& server() { return *server_; }

 private:
  std::shared_ptr<http::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace rh::test
