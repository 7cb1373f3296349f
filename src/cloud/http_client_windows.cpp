/*
 * Implements the HTTP client on WinHTTP, with one session for all threads. send follows redirects
 * itself: each hop parses the URL and calls exchange for one request with automatic redirects
 * turned off. On a 301, 302, 303, 307 or 308 with a Location, it resolves the target and loops.
 * One deadline, taken when send starts, covers every hop, and before each blocking WinHTTP call
 * the timeouts are set to what is left of it.
 */
#include <winsock2.h>  // WSAETIMEDOUT; before windows.h
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>

#include "cloud/http_client.hpp"
#include "codec/sys_error_windows.hpp"
#include "codec/utf16_windows.hpp"
#include "codec/version.hpp"

namespace rh::cloud {
namespace {

using namespace http_detail;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

struct Inet {
  HINTERNET h = nullptr;
  explicit Inet(HINTERNET v) : h(v) {}
  ~Inet() {
    if (h) WinHttpCloseHandle(h);
  }
  Inet(const Inet&) = delete;
  Inet& operator=(const Inet&) = delete;
};

// WinHTTP's error codes have their message texts in winhttp.dll.
std::string winhttpMessage(DWORD code) { return moduleReason(GetModuleHandleW(L"winhttp.dll"), code); }

// The target of a Location header, resolved against the URL it came from.
std::string resolveLocation(const UrlParts& base, const std::string& loc) {
  const auto colon = loc.find(':');
  const auto slash = loc.find('/');
  // A colon before any slash means the location already has a scheme, so it is used as it is.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return loc;
  const std::string origin = base.scheme + "://" + hostPort(base);
  if (loc.rfind("//", 0) == 0) return base.scheme + ":" + loc;
  if (!loc.empty() && loc[0] == '/') return origin + loc;
  // Otherwise the location is relative to the base path's directory: with base "/a/b?x" and "c",
  // the directory is "/a/" and the result is origin + "/a/c". pathAndQuery always starts with '/',
  // so rfind finds one.
  std::string dir = base.pathAndQuery.substr(0, base.pathAndQuery.find('?'));
  dir.erase(dir.rfind('/') + 1);
  return origin + dir + loc;
}

// WinHTTP pools connections per session; redirects are followed here, one
// hop at a time, so that every step gets only what is left of the limit.
class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(std::chrono::milliseconds limit)
      : limit_(limit),
        session_(WinHttpOpen(toWide(std::string(kUserAgent)).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {}

  Result<HttpResponse> send(const HttpRequest& req) override {
    HttpResponse out;
    const auto deadline = Clock::now() + limit_;
    // These are copies because a redirect may change the method, the URL and the body.
    std::string method = req.method, url = req.url, body = req.body;
    bool dropContentType = false;
    for (int hop = 0;; ++hop) {
      auto parsed = parseUrl(url);
      if (!parsed) return fail(failure(req, parsed.error()));
      const UrlParts& parts = *parsed;
      if (!session_.h) return fail(failure(req, "WinHTTP: " + winhttpMessage(GetLastError())));

      std::string location;
      long status = 0;
      if (auto what = exchange(parts, method, req, dropContentType, body, deadline, status, location, out.body))
        return fail(failure(req, *what));
      // A non-redirect status, or a redirect without a Location, is returned as the final
      // response.
      if (location.empty() || !(status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
        out.status = status;
        return out;
      }
      // hop counts responses from 0, so the tenth redirect in a row fails instead of being
      // followed.
      if (hop + 1 >= kMaxRedirects)
        return fail(failure(req, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
      // A 301, 302 or 303 turns other methods into a GET without a body and drops Content-Type; a
      // 307 or 308 repeats the method and body unchanged.
      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
        dropContentType = true;
      }
      url = resolveLocation(parts, location);
      // The body is cleared because exchange appends to it, and a redirect's body is not wanted.
      out.body.clear();
    }
  }

 private:
  bool expired(Clock::time_point deadline) const { return limit_.count() > 0 && Clock::now() >= deadline; }

  // What is left of the limit for the next blocking call, for WinHTTP (0 is "no limit").
  int remaining(Clock::time_point deadline) const {
    if (limit_.count() <= 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The result is at least 1 ms, so a passed deadline does not become 0, which WinHTTP reads as
    // no limit; being 5 ms late gives -5, which is raised to 1.
    return static_cast<int>(std::max<long long>(ms, 1));
  }

  bool setTimeouts(HINTERNET h, Clock::time_point deadline) const {
    const int ms = remaining(deadline);
    // Waiting for the reply's head has a timeout of its own, apart from receiving.
    DWORD head = static_cast<DWORD>(ms == 0 ? INFINITE : ms);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
    // Resolve, connect, send and receive all get the same remaining time.
    return WinHttpSetTimeouts(h, ms, ms, ms, ms) != 0;
  }

  std::string describe(DWORD code, const UrlParts& parts, Clock::time_point deadline) const {
    // A receive that runs out of time may report the socket's own timeout
    // (Wine does), a moment before our deadline has passed by our clock.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || expired(deadline)) {
      return "timed out after " + limitText(limit_);
    }
    switch (code) {
      case ERROR_WINHTTP_CANNOT_CONNECT: return "dial tcp " + hostPort(parts) + ": cannot connect";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "dial tcp: lookup " + parts.host + ": no such host";
      case ERROR_WINHTTP_CONNECTION_ERROR: return "read tcp " + hostPort(parts) + ": connection reset";
      default: return winhttpMessage(code);
    }
  }

  // One request and its answer, without following a redirect: the status
  // (and Location, if any), or the failure's text.
  Error exchange(const UrlParts& parts, const std::string& method, const HttpRequest& req, bool dropContentType,
                 const std::string& body, Clock::time_point deadline, long& status, std::string& location,
                 std::string& replyBody) {
    // This check keeps a later hop from starting once the time is up.
    if (expired(deadline)) return "timed out after " + limitText(limit_);
    Inet conn(WinHttpConnect(session_.h, toWide(parts.host).c_str(), static_cast<INTERNET_PORT>(parts.port), 0));
    if (!conn.h) return describe(GetLastError(), parts, deadline);
    Inet request(WinHttpOpenRequest(conn.h, toWide(method).c_str(), toWide(parts.pathAndQuery).c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    parts.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
    if (!request.h) return describe(GetLastError(), parts, deadline);
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    // Otherwise WinHTTP would follow redirects on its own, outside the hop count and without the
    // method and Content-Type rules.
    WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);

    std::wstring headers;
    for (const auto& [name, value] : req.headers) {
      // Once a redirect has turned the request into a GET without a body, a Content-Type would
      // describe a body that is no longer sent.
      if (dropContentType && _stricmp(name.c_str(), "Content-Type") == 0) continue;
      headers += toWide(name + ": " + value + "\r\n");
    }
    setTimeouts(request.h, deadline);
    const DWORD bodyLen = static_cast<DWORD>(body.size());
    // The whole body goes out in this one call, with its length given as both the optional data
    // and the total.
    if (!WinHttpSendRequest(request.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()),
                            bodyLen ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA, bodyLen, bodyLen, 0))
      return describe(GetLastError(), parts, deadline);
    // The timeouts are set again so the wait for the answer gets only what the send left.
    setTimeouts(request.h, deadline);
    if (!WinHttpReceiveResponse(request.h, nullptr)) return describe(GetLastError(), parts, deadline);

    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return describe(GetLastError(), parts, deadline);
    status = static_cast<long>(code);

    // A query with no buffer fails with ERROR_INSUFFICIENT_BUFFER and gives the needed size in
    // bytes only when a Location exists; any other outcome leaves location empty.
    DWORD locBytes = 0;
    WinHttpQueryHeaders(request.h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &locBytes, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && locBytes > 0) {
      std::wstring loc(locBytes / sizeof(wchar_t), L'\0');
      if (WinHttpQueryHeaders(request.h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, loc.data(), &locBytes,
                              WINHTTP_NO_HEADER_INDEX)) {
        // The size reported on success leaves out the terminating null that the first size
        // counted, so this resize trims it.
        loc.resize(locBytes / sizeof(wchar_t));
        location = toUtf8(loc);
      }
    }

    // The whole body is read, a redirect's too, so the connection can be reused.
    for (;;) {
      setTimeouts(request.h, deadline);
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(request.h, &avail)) return describe(GetLastError(), parts, deadline);
      if (avail == 0) break;
      const std::size_t at = replyBody.size();
      // The buffer grows by what is available, then is cut back to what was actually read, or to
      // its old size on failure.
      replyBody.resize(at + avail);
      DWORD got = 0;
      if (!WinHttpReadData(request.h, replyBody.data() + at, avail, &got)) {
        replyBody.resize(at);
        return describe(GetLastError(), parts, deadline);
      }
      replyBody.resize(at + got);
      if (got == 0) break;
      // A deadline that passes between chunks ends the read, even when each call finished within
      // its own timeout.
      if (expired(deadline)) return "timed out after " + limitText(limit_);
    }
    return std::nullopt;
  }

  const std::chrono::milliseconds limit_;
  Inet session_;  // one session serves every thread
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(std::chrono::milliseconds limit) {
  return std::make_unique<WinHttpClient>(limit);
}

}  // namespace rh::cloud
