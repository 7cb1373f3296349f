/*
 * Implements the agent's cloud and account endpoints, plus the AgentContext accessors they use to
 * reach the cloud. Each handler reads its query or JSON body, calls the cloud with the store's URL
 * and token, and answers JSON. Bad input gets 400, while most failed cloud calls are answered with
 * status 200 and a JSON error. Relayed replies pass through relayed(), which lets through only
 * finite JSON objects. refuseForeignCaller is the check that limits these routes to requests
 * addressed to this machine.
 */
#include <cctype>
#include <cmath>

#include "cloud/cloud_account.hpp"
#include "cloud/cloud_polling.hpp"
#include "cloud/cloud_proxy.hpp"
#include "codec/ascii.hpp"
#include "codec/host_port.hpp"
#include "codec/url.hpp"
#include "endpoints/endpoints.hpp"
#include "endpoints/local_host.hpp"

namespace rh {

// Each accessor uses the context's own member when it is set and the process-wide one otherwise,
// so any one of them can be replaced alone.
cloud::CloudConfigStore& AgentContext::store() const { return cloudStore ? *cloudStore : cloud::cloudConfig(); }
cloud::HttpClient& AgentContext::accountClient() const { return cloudHttp ? *cloudHttp : cloud::cloudClient(); }
cloud::HttpClient& AgentContext::relayClient() const { return passThrough ? *passThrough : cloud::passThroughClient(); }
void AgentContext::startPollingLoop() const {
  if (startPolling)
    startPolling();
  else
    cloud::cloudPoller().start();
}
void AgentContext::restartVirtualPrinter() const {
  if (restartProxy)
    restartProxy();
  else
    cloud::restartTCPProxy();
}

namespace endpoints {

namespace {

using http::bhttp::status;
using json::Map;

bool isLocalHost(const AgentContext& ctx, std::string_view hostHeader) {
  auto hp = splitHostPort(hostHeader);
  if (!hp || hp->host.empty()) return false;
  // A port, when present, must be all digits, so "localhost:" or "localhost:x" fails.
  if (hp->hasPort && (hp->port.empty() || hp->port.find_first_not_of("0123456789") != std::string::npos)) return false;
  const std::string host = asciiLower(hp->host);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  // The host was lowered first, so "LocalHost:8080" matches. Machine names are fetched on every
  // call unless the context supplies them.
  const auto names = ctx.machineNames ? ctx.machineNames() : machineNames();
  for (const auto& n : names)
    if (n == host) return true;  // already lower case
  return false;
}

// Relayed replies: one JSON object, numbers carried as doubles; anything
// else is null.
void toDoubles(Map& v, bool& finite) {
  // Rewrites every number, at any depth, as a double, and clears `finite` when one is NaN or
  // infinite.
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) finite = false;
    v = d;
  } else if (v.is_structured()) {
    for (auto& e : v) toDoubles(e, finite);
  }
}

Map relayed(Map v) {
  if (!v.is_object()) return nullptr;
  bool finite = true;
  toDoubles(v, finite);
  // A single non-finite number makes the whole reply null; no partial object is kept.
  return finite ? v : Map(nullptr);
}

Map relayedBody(std::string_view body) {
  // A body that does not decode becomes null, and so does any value that is not an object.
  auto v = json::decodeFirst(body);
  return v ? relayed(std::move(*v)) : Map(nullptr);
}

std::string baseURL(const AgentContext& ctx) {
  return ctx.store().read([](const cloud::CloudConfig& c) { return c.CloudURL; });
}

// Calls made for the signed-in user carry the user's token.
cloud::HttpRequest userCall(const AgentContext& ctx, std::string method, std::string url) {
  cloud::HttpRequest req{std::move(method), std::move(url), {}, {}};
  // With no signed-in token, the call goes out without an Authorization header.
  if (auto token = cloud::signedInToken(ctx.store()); !token.empty())
    req.headers.emplace_back("Authorization", "Bearer " + token);
  return req;
}

void answerOk(Response& res, Map body) {
  // Overwrites any "success" the body already holds.
  body["success"] = true;
  http::answerJson(res, body);
}

void forwardJobCall(AgentContext& ctx, Request& req, Response& res, const char* path) {
  auto call = userCall(ctx, "POST", baseURL(ctx) + path);
  call.headers.emplace_back("Content-Type", "application/json");
  // The caller's body is forwarded as it came, and the cloud's reply body is relayed whatever its
  // HTTP status.
  call.body = req.body();
  auto reply = ctx.relayClient().send(call);
  // A failed send answers 200 with the error text in JSON.
  if (!reply) return http::answerJsonError(res, status::ok, reply.error());
  http::answerJson(res, relayedBody(reply->body));
}

}  // namespace

bool refuseForeignCaller(const AgentContext& ctx, const Request& req, Response& res) {
  const auto host = req.find(http::bhttp::field::host);
  // A request with no Host header is refused.
  bool allowed = host != req.end() && isLocalHost(ctx, host->value());
  if (allowed) {
    const auto origin = req.find(http::bhttp::field::origin);
    allowed = origin == req.end() || asciiLower(origin->value()) == "http://" + asciiLower(host->value());
  }
  // Returns true only after it has answered 403, so the caller knows the request is already
  // answered.
  if (allowed) return false;
  http::answerError(res, status::forbidden, "Forbidden");
  return true;
}

void cloudPendingJobs(AgentContext& ctx, Request& req, Response& res) {
  const std::string code = http::queryValue(req, "printer_code");
  // A missing code answers 200 with a JSON error, and a failed send answers an empty jobs list
  // with success false.
  if (code.empty()) return http::answerJsonError(res, status::ok, "printer_code required");
  auto reply = ctx.relayClient().send(
      userCall(ctx, "GET", baseURL(ctx) + "/api/pending-jobs.php?printer_code=" + url::queryEscape(code)));
  if (!reply) return http::answerJson(res, Map{{"jobs", Map::array()}, {"success", false}});
  http::answerJson(res, relayedBody(reply->body));
}

void cloudRetryJob(AgentContext& ctx, Request& req, Response& res) {
  forwardJobCall(ctx, req, res, "/api/retry-job.php");
}

void cloudDeleteJob(AgentContext& ctx, Request& req, Response& res) {
  forwardJobCall(ctx, req, res, "/api/delete-job.php");
}

void syncPrinters(AgentContext& ctx, Request& req, Response& res) {
  const std::string userId = http::queryValue(req, "user_id");
  // Unlike the pending-jobs route, a missing user_id is a 400.
  if (userId.empty()) return http::answerError(res, status::bad_request, "user_id required");
  auto reply = ctx.relayClient().send(
      userCall(ctx, "GET", baseURL(ctx) + "/api/user-printers.php?user_id=" + url::queryEscape(userId)));
  if (!reply) return http::answerJsonError(res, status::ok, reply.error());

  bool success = false;
  std::map<std::string, std::string> printers;
  std::int64_t count = 0;
  bool hasPrinters = false;
  auto doc = json::decode(reply->body);
  bool decoded = doc.ok();
  if (decoded) {
    json::FieldReader f(*doc);
    f.read("success", success);
    f.read("printers", printers);
    f.read("count", count);
    const Map* p = f.find("printers");
    hasPrinters = p && !p->is_null();
    // When the reader does not end ok, the reply counts as unparsable and is answered 200 with a
    // JSON error.
    decoded = f.ok();
  }
  if (!decoded) return http::answerJsonError(res, status::ok, "Failed to parse response");
  // Only a successful reply replaces the registered printers, and cloud printing is enabled
  // exactly when that list is non-empty.
  if (success) {
    (void)ctx.store().update([&](cloud::CloudConfig& c) {
      c.RegisteredPrinters = printers;
      c.Enabled = !printers.empty();
    });
  }
  json::Record out;
  out["success"] = success;
  json::Record table = nullptr;
  // printers is null in the answer when the reply had none or null; otherwise it is an object,
  // even when empty.
  if (hasPrinters) {
    table = json::Record::object();
    for (const auto& [name, code] : printers) table[name] = code;  // std::map: ascending byte order
  }
  out["printers"] = std::move(table);
  // count is echoed as read from the reply, not taken from the number of printers stored.
  out["count"] = count;
  http::answerJson(res, out);
}

void cloudConfigRoute(AgentContext& ctx, Request& req, Response& res) {
  if (req.method() == http::bhttp::verb::get) {
    cloud::CloudConfig c = ctx.store().snapshot();
    // The token never leaves the agent; a POST with it empty keeps it.
    c.Session.SessionToken.clear();
    return http::answerJson(res, cloud::toRecord(c));
  }
  // POST replaces the whole config. The body is read into a fresh value with a default session and
  // proxy, so the stored config's values are not the starting point.
  cloud::CloudConfig update{};
  update.Session = cloud::UserSession{};
  update.Proxy = cloud::ProxyConfig{};
  Error timeError;
  if (auto err =
          json::decodeRecord(req.body(), [&](json::FieldReader& r) { timeError = cloud::readCloudConfig(r, update); }))
    return http::answerError(res, status::bad_request, *err);
  // An error from readCloudConfig itself is also a 400.
  if (timeError) return http::answerError(res, status::bad_request, *timeError);

  const Error saved = ctx.store().update([&](cloud::CloudConfig& c) {
    // The stored token is kept only for the same signed-in user ID when the body's token is empty,
    // so posting back a GET answer keeps the session; a different user or a sent token replaces
    // it.
    const bool sameUser = update.Session.LoggedIn && c.Session.LoggedIn && update.Session.UserID == c.Session.UserID;
    if (sameUser && update.Session.SessionToken.empty()) update.Session.SessionToken = c.Session.SessionToken;
    c = update;
  });
  if (saved) return http::answerError(res, status::internal_server_error, "Failed to save config");
  // Runs only after the save succeeded. Polling starts only for an enabled config with printers,
  // but the virtual printer is restarted every time.
  if (update.Enabled && !update.RegisteredPrinters.empty()) ctx.startPollingLoop();
  ctx.restartVirtualPrinter();
  http::answerJson(res, Map{{"success", true}});
}

void cloudRegister(AgentContext& ctx, Request& req, Response& res) {
  std::string name;
  if (auto err = json::decodeRecord(req.body(), [&](json::FieldReader& r) { r.read("printer_name", name); }))
    return http::answerError(res, status::bad_request, *err);
  // The name is checked after decoding, so an absent name and an empty name give the same 400.
  if (name.empty()) return http::answerError(res, status::bad_request, "printer_name is required");
  // Registration errors are answered 500, unlike the 200 JSON errors of the other cloud calls; the
  // context's polling start is passed in as a callback.
  auto code = cloud::registerPrinterToCloud(ctx.store(), ctx.accountClient(), name, [&ctx] { ctx.startPollingLoop(); });
  if (!code) return http::answerError(res, status::internal_server_error, code.error());
  answerOk(res, Map{{"printer_code", *code}});
}

void authLogin(AgentContext& ctx, Request& req, Response& res) {
  std::string email, password;
  if (auto err = json::decodeRecord(req.body(), [&](json::FieldReader& r) {
        r.read("email", email);
        r.read("password", password);
      }))
    return http::answerError(res, status::bad_request, *err);
  auto reply = cloud::performLogin(ctx.store(), ctx.accountClient(), email, password);
  if (!reply) return http::answerJsonError(res, status::ok, reply.error());
  // A session that fails to save is answered as a failed login, even though the cloud accepted it.
  if (auto err = cloud::saveUserSession(ctx.store(), *reply))
    return http::answerJsonError(res, status::ok, "Failed to save session: " + *err);
  // The cloud's reply is answered through relayed(), and it becomes null if it is not a finite
  // object.
  http::answerJson(res, relayed(std::move(*reply)));
}

void authSignup(AgentContext& ctx, Request& req, Response& res) {
  std::string fullName, email, password;
  if (auto err = json::decodeRecord(req.body(), [&](json::FieldReader& r) {
        r.read("full_name", fullName);
        r.read("email", email);
        r.read("password", password);
      }))
    return http::answerError(res, status::bad_request, *err);
  auto created = cloud::performSignup(ctx.store(), ctx.accountClient(), fullName, email, password);
  if (!created) return http::answerJsonError(res, status::ok, created.error());
  // The account exists either way; a failed sign-in leaves the user to sign in.
  if (auto loginResult = cloud::performLogin(ctx.store(), ctx.accountClient(), email, password))
    (void)cloud::saveUserSession(ctx.store(), *loginResult);
  http::answerJson(res, relayed(std::move(*created)));
}

void authLogout(AgentContext& ctx, Request&, Response& res) {
  // The cloud session is ended first, while the token is still stored, and the local session is
  // cleared after.
  cloud::endCloudSession(ctx.store(), ctx.accountClient());
  cloud::clearUserSession(ctx.store());
  answerOk(res, Map{{"message", "Logged out successfully"}});
}

void authStatus(AgentContext& ctx, Request&, Response& res) {
  // A signed-out answer carries only logged_in false.
  if (!cloud::isUserLoggedIn(ctx.store())) return http::answerJson(res, Map{{"logged_in", false}});
  // The session is copied in one read, so the fields answered all come from the same state.
  const cloud::UserSession s = ctx.store().read([](const cloud::CloudConfig& c) { return c.Session; });
  http::answerJson(res, Map{{"logged_in", true},
                            {"user_email", s.UserEmail},
                            {"user_id", s.UserID},
                            {"user_name", s.UserName},
                            {"user_role", s.UserRole}});
}

void resetSession(AgentContext& ctx, Request&, Response& res) {
  cloud::endCloudSession(ctx.store(), ctx.accountClient());
  cloud::clearUserSession(ctx.store());
  // Unlike logout, this saves the cleared session explicitly, and a failed save answers 200 with a
  // JSON error.
  if (ctx.store().save()) return http::answerJsonError(res, status::ok, "Failed to save config");
  answerOk(res, Map{{"message", "Session data cleared successfully"}});
}

}  // namespace endpoints
}  // namespace rh
