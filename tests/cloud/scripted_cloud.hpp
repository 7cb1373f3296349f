#pragma once
// A cloud service scripted by the test on 127.0.0.1: it records every request
// and answers each with what the test queued for it (by path and query, then
// by path), else with the path's standing answer, else 404.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace rh::test {

struct CloudAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // held back this long before answering
};

struct SeenRequest {
  std::string method;
  std::string target;  // below the base path, with the query
  std::string contentType;
  std::string body;
  std::string authorization;
};

class ScriptedCloud {
 public:
  ScriptedCloud()
      : handler_(std::make_shared<Handler>()),
        run_(catchAll([h = handler_](http::Request& req) { return h->handle(req); })) {}
  ~ScriptedCloud() { handler_->close(); }

  // The base URL the agent is given; paths are appended to it as they are.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(run_.port()) + "/cloud"; }
  std::uint16_t port() const { return run_.port(); }

  // Answers the next request for `key` ("/poll.php" or "/poll.php?printer_code=A").
  void queue(const std::string& key, CloudAnswer a) {
    std::lock_guard lock(handler_->mu);
    handler_->queued[key].push_back(std::move(a));
  }
  // Answers every request for `key` that finds nothing queued.
  void always(const std::string& key, CloudAnswer a) {
    std::lock_guard lock(handler_->mu);
    handler_->standing[key] = std::move(a);
  }
  // Requests whose path (without the query) is `path`, in arrival order.
  std::vector<SeenRequest> seen(const std::string& path) const {
    std::lock_guard lock(handler_->mu);
    std::vector<SeenRequest> out;
    for (const auto& r : handler_->seen)
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }
  // Called with each request as it arrives, under the cloud's lock.
  void onRequest(std::function<void(const SeenRequest&)> fn) {
    std::lock_guard lock(handler_->mu);
    handler_->notify = std::move(fn);
  }
  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : seen(path)) out.push_back(r.body);
    return out;
  }

 private:
  struct Handler {
    http::Response handle(http::Request& req) {
      CloudAnswer a{404, "no such page", "text/plain"};
      {
        std::unique_lock lock(mu);
        std::string target(req.target());
        if (target.rfind("/cloud", 0) == 0) target = target.substr(6);
        seen.push_back({std::string(req.method_string()), target, std::string(req[http::bhttp::field::content_type]),
                        req.body(), std::string(req[http::bhttp::field::authorization])});
        if (notify) notify(seen.back());
        const std::string path = target.substr(0, target.find('?'));
        if (!pick(target, a) && !pick(path, a)) {
          if (auto it = standing.find(target); it != standing.end())
            a = it->second;
          else if (auto p = standing.find(path); p != standing.end())
            a = p->second;
        }
        if (a.delay.count() > 0) wake.wait_for(lock, a.delay, [&] { return closing; });
      }
      http::Response res;
      res.version(11);
      res.result(a.status);
      res.set(http::bhttp::field::content_type, a.contentType);
      res.body() = a.body;
      res.prepare_payload();
      return res;
    }
    bool pick(const std::string& key, CloudAnswer& a) {
      auto it = queued.find(key);
      if (it == queued.end() || it->second.empty()) return false;
      a = std::move(it->second.front());
      it->second.pop_front();
      return true;
    }
    void close() {
      std::lock_guard lock(mu);
      closing = true;
      wake.notify_all();
    }

    mutable std::mutex mu;  // guards everything below
    std::condition_variable wake;
    bool closing = false;
    std::map<std::string, std::deque<CloudAnswer>> queued;
    std::map<std::string, CloudAnswer> standing;
    std::vector<SeenRequest> seen;
    std::function<void(const SeenRequest&)> notify;
  };

  std::shared_ptr<Handler> handler_;
  ServerRunner run_;
};

}  // namespace rh::test
