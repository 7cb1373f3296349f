#pragma once
// A keep-alive HTTP/1.1 client for relayharbor-cloud's JSON routes, and the
// base64 the uploads carry; shared by the cloud benchmarks.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

struct Client {
  net::io_context ioc;
  // ioc is declared before stream, so it is built first and outlives the stream that uses it.
  beast::tcp_stream stream{ioc};
  std::string base;

  Client(unsigned short port, std::string basePath) : base(std::move(basePath)) {
    // A blocking connect. Without an error_code argument, a refused or failed connect throws.
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // Turning Nagle off keeps small requests from waiting to be merged with later writes, which
    // would add delay to every round trip.
    stream.socket().set_option(net::ip::tcp::no_delay(true));
  }

  nlohmann::json call(http::verb verb, const std::string& path, const std::string& body = "") {
    // Version 11 is HTTP/1.1, where the connection stays open by default. That is what lets call()
    // be used many times on one stream.
    http::request<http::string_body> req{verb, base + path, 11};
    req.set(http::field::host, "127.0.0.1");
    // Only a POST carries a body. prepare_payload sets its Content-Length so the server knows
    // where it ends. A GET is sent with no body.
    if (verb == http::verb::post) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    // Parsing without exceptions turns invalid JSON into a discarded value. That value is not an
    // object, so it fails the check below instead of throwing.
    auto v = nlohmann::json::parse(res.body(), nullptr, false);
    // value() with a default of false also treats a missing success member as failure.
    if (res.result() != http::status::ok || !v.is_object() || v.value("success", false) != true) {
      std::fprintf(stderr, "%s %s -> %u %s", std::string(http::to_string(verb)).c_str(), path.c_str(), res.result_int(),
                   res.body().c_str());
      std::exit(1);
    }
    return v;
  }
};

// Encodes each 3 input bytes as 4 symbols of 6 bits each: "Man" is 0x4D616E, which gives "TWFu".
// The loop only takes whole triples. One leftover byte becomes two symbols and "==", two leftover
// bytes become three symbols and "=". Empty input gives an empty string.
inline std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}
