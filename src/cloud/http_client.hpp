#pragma once
// The cloud link's HTTP client. One object serves every caller at once:
// redirects are followed, connections are reused, and an optional overall
// limit bounds each request from connecting through redirects to the last
// byte of the body.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/error.hpp"

namespace rh::cloud {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any status the server answers is a response; a transport failure is an
  // error that names what failed, e.g.
  //   Post "http://127.0.0.1:1/poll.php": dial tcp 127.0.0.1:1: connection refused
  virtual Result<HttpResponse> send(const HttpRequest& req) = 0;

  Result<HttpResponse> get(const std::string& url);
  Result<HttpResponse> post(const std::string& url, const std::string& contentType, std::string body);
};

// `limit` zero: no limit.
std::unique_ptr<HttpClient> makeHttpClient(std::chrono::milliseconds limit);

inline constexpr std::chrono::milliseconds kCloudRequestLimit{10000};

// The client of every cloud call, with the 10-second limit per request.
HttpClient& cloudClient();
// The client of the pass-through endpoints: the same without a time limit.
HttpClient& passThroughClient();

// Shared by the platform clients: how failures read.
namespace http_detail {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  int port = 0;        // explicit or the scheme's default
  std::string pathAndQuery;
};

// Only absolute http and https URLs; the error text says what is wrong.
Result<UrlParts> parseUrl(const std::string& url);

// "POST" -> "Post", as the error texts write methods.
std::string methodWord(const std::string& method);

// `Post "url": what`
std::string failure(const HttpRequest& req, const std::string& what);

// "10s", "1.5s"
std::string limitText(std::chrono::milliseconds limit);

// "host:port", bracketing IPv6 literals.
std::string hostPort(const UrlParts& u);

}  // namespace http_detail

}  // namespace rh::cloud
