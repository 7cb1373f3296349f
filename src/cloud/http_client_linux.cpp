/*
 * Implements the HTTP client on libcurl. Each send parses the URL for error texts, takes an easy
 * handle from a mutex-guarded pool, configures it for one request, runs it blocking and puts it
 * back. All handles share one connection and DNS cache through a share object that locks with the
 * client's own mutexes. Redirects and the time limit are left to libcurl, and describe turns
 * failures into texts.
 */
#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "cloud/http_client.hpp"
#include "codec/sys_error.hpp"
#include "codec/version.hpp"

namespace rh::cloud {
namespace {

using namespace http_detail;

constexpr long kMaxRedirects = 10;

// curl_global_init is not thread-safe, so it runs once per process however many clients are made.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning the full count tells libcurl that every byte was taken; a smaller number would abort
  // the transfer.
  return size * count;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    if (auto* l = curl_slist_append(list, line.c_str())) list = l;
  }
};

// Easy handles are pooled (a handle serves one request at a time) and share
// one connection cache and DNS cache, so any thread reuses any connection.
class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds limit) : limit_(limit) {
    initCurlOnce();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  ~CurlClient() override {
    // The easy handles are cleaned up first, because the share object cannot be cleaned while
    // handles still use it.
    for (CURL* h : pool_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  Result<HttpResponse> send(const HttpRequest& req) override {
    auto url = parseUrl(req.url);
    // A URL that parseUrl refuses fails here, with the same texts as on the other platform, before
    // curl is involved.
    if (!url) return fail(failure(req, url.error()));
    const UrlParts& parts = *url;

    CURL* h = acquire();
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    for (const auto& [name, value] : req.headers) headers.add(name + ": " + value);
    headers.add("Expect:");  // no 100-continue round trip before a body

    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // This keeps libcurl from using signals for timeouts, which multithreaded programs need.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    const std::string userAgent(kUserAgent);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    // libcurl's timeout covers the whole transfer, redirects included; a zero limit leaves it
    // unset.
    if (limit_.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // POST as such (not a custom method) so a 301/302/303 turns it into a GET.
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // libcurl does not copy POSTFIELDS, so the body must live until curl_easy_perform returns;
      // req outlives this call.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }

    const CURLcode rc = curl_easy_perform(h);
    HttpResponse out;
    std::string err;
    if (rc == CURLE_OK) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
      out.body = std::move(body);
    } else {
      // describe runs before release because, once the handle is back in the pool, another thread
      // may reset it and lose its effective URL and OS error.
      err = failure(req, describe(h, rc, errbuf, parts));
    }
    release(h);
    if (rc != CURLE_OK) return fail(std::move(err));
    return out;
  }

 private:
  std::string describe(CURL* h, CURLcode rc, const char* errbuf, UrlParts parts) const {
    // After a redirect the failing host is the last one tried.
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      if (auto last = parseUrl(effective)) parts = std::move(*last);
    }
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT: return "timed out after " + limitText(limit_);
      case CURLE_COULDNT_RESOLVE_HOST: return "dial tcp: lookup " + parts.host + ": no such host";
      case CURLE_COULDNT_CONNECT: {
        long osErrno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        // If there is an OS errno, the system's reason is used; otherwise curl's error buffer is
        // used, or its generic text when the buffer is empty.
        const std::string why = osErrno != 0 ? systemReason(static_cast<unsigned long>(osErrno))
                                             : quotedReason(errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return "dial tcp " + hostPort(parts) + ": " + why;
      }
      case CURLE_TOO_MANY_REDIRECTS: return "stopped after " + std::to_string(kMaxRedirects) + " redirects";
      default: return quotedReason(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
  }

  CURL* acquire() {
    {
      std::lock_guard lock(poolMu_);
      if (!pool_.empty()) {
        CURL* h = pool_.back();
        pool_.pop_back();
        // A reset clears the last request's options but keeps the handle's caches.
        curl_easy_reset(h);
        return h;
      }
    }
    // A new handle is made only when the pool is empty, so the pool grows to the most requests
    // ever running at once.
    return curl_easy_init();
  }

  // errbuf lives on send's stack and HeaderList frees the header list when send returns, so both
  // options are cleared before the handle can be used again.
  void release(CURL* h) {
    // The handle must not keep pointers into this request's buffers.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    std::lock_guard lock(poolMu_);
    pool_.push_back(h);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // Each kind of shared data has its own mutex, indexed by its curl_lock_data value; self is the
    // client, set as the share's user data.
    static_cast<CurlClient*>(self)->shareLocks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlClient*>(self)->shareLocks_[static_cast<std::size_t>(data)].unlock();
  }

  const std::chrono::milliseconds limit_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;  // one per kind of shared data
  std::mutex poolMu_;                                       // guards pool_
  std::vector<CURL*> pool_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(std::chrono::milliseconds limit) {
  return std::make_unique<CurlClient>(limit);
}

}  // namespace rh::cloud
