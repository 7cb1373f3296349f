/*
 * Handles the account side of the cloud link: sign-in, sign-up and sign-out calls, printer
 * registration, and the session kept in the CloudConfigStore. Each request builds its URL from the
 * current CloudURL, and replies count as good only on an explicit success. saveUserSession writes
 * a sign-in reply into the store. isUserLoggedIn reads it back and clears it once expired.
 * registerPrinterToCloud sends the session token when one is live, records the returned printer
 * code, enables the link and then asks for polling.
 */
#include "cloud/cloud_account.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>

#include "cloud/system_info.hpp"
#include "log/log.hpp"

namespace rh::cloud {
namespace {

constexpr const char* kJson = "application/json";

// Copied out through store.read on each call, so a changed setting applies to the next request.
std::string cloudURL(const CloudConfigStore& store) {
  return store.read([](const CloudConfig& c) { return c.CloudURL; });
}

// The shared steps of sign-in and sign-up: the reply is any JSON object and
// only "success": true (the JSON value) makes it a success.
Result<json::Map> accountCall(CloudConfigStore& store, HttpClient& client, const std::string& path,
                              const json::Map& body, const char* fallback) {
  auto res = client.post(cloudURL(store) + path, kJson, json::encode(body));
  if (!res) return fail(res.error());
  auto decoded = json::decodeFirst(res->body);
  if (!decoded) return fail(decoded.error());
  json::Map reply = std::move(*decoded);
  // An array or scalar reply fails with a message naming its JSON type.
  if (!reply.is_object())
    return fail(std::string("json: cannot unmarshal ") + reply.type_name() + " into a JSON object");
  const auto success = reply.find("success");
  // Only boolean true counts; 1 or the string "true" falls through to the error checks.
  if (success != reply.end() && success->is_boolean() && success->get<bool>()) return reply;
  const auto error = reply.find("error");
  if (error != reply.end() && error->is_string()) return fail(error->get<std::string>());
  // The server's string error comes first, otherwise the caller's fallback text, such as "Login
  // failed".
  return fail(fallback);
}

std::string stringMember(const json::Map& m, const char* key) {
  const auto it = m.find(key);
  // Missing or non-string members read as empty.
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Leading spaces, an optional sign, then digits; whatever follows is ignored.
std::int64_t leadingInteger(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // No digit after the optional sign gives 0, as with "abc" or "-x".
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
  // Accumulated as a negative number so INT64_MIN fits.
  std::int64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    const int d = s[i] - '0';
    // Stops with 0 when v*10-d would go below INT64_MIN.
    if (v < (INT64_MIN + d) / 10) return 0;
    // For "-42", v goes 0, -4, -42 and is returned as is; for "42" it is negated to 42.
    v = v * 10 - d;
  }
  if (negative) return v;
  // "9223372036854775808" without a minus reaches INT64_MIN, which cannot be negated, so it yields
  // 0.
  return v == INT64_MIN ? 0 : -v;
}

struct RegisterResponse {
  bool Success = false;
  std::string PrinterCode;
  std::string Message;
};

RegisterResponse decodeRegisterResponse(const std::string& body) {
  auto decoded = json::decodeFirst(body);
  if (!decoded) return {};
  const json::Map& doc = *decoded;
  RegisterResponse r;
  json::FieldReader f(doc);
  f.read("success", r.Success);
  f.read("printer_code", r.PrinterCode);
  f.read("message", r.Message);
  // When decoding fails or the reader is not ok, the defaults come back with Success false, which
  // the caller reports as a plain failure.
  if (!f.ok()) return {};
  return r;
}

// Signing out also forgets the registered printers and turns the link off.
void clearSession(CloudConfig& c) {
  c.Session = UserSession{};
  c.RegisteredPrinters.clear();
  c.Enabled = false;
}

}  // namespace

std::int64_t userIdFrom(const json::Map& loginResult) {
  const auto it = loginResult.find("user_id");
  if (it == loginResult.end()) return 0;
  if (it->is_number()) {
    // Truncated toward zero, so 12.9 becomes 12.
    const double d = std::trunc(it->get<double>());
    // Outside the 64-bit range there is no user ID to take.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
    return static_cast<std::int64_t>(d);
  }
  // A string such as "42abc" reads as 42.
  if (it->is_string()) return leadingInteger(it->get_ref<const std::string&>());
  return 0;
}

Result<std::string> registerPrinterToCloud(CloudConfigStore& store, HttpClient& client, const std::string& printerName,
                                           const std::function<void()>& startPolling) {
  const std::string url = cloudURL(store) + "/smart-register.php";
  const SystemInfo sys = systemInfo();
  json::Map body = json::Map::object();
  body["printer_name"] = printerName;
  body["printer_type"] = sys.printerType;
  body["client_id"] = store.getClientID();
  // system_info goes as a nested object.
  body["system_info"] = json::Map{{"arch", sys.arch}, {"os", sys.os}, {"version", sys.version}};

  HttpRequest req{"POST", url, {{"Content-Type", kJson}}, {}};
  // This check can itself clear an expired session, and registration then goes without user_id.
  if (isUserLoggedIn(store)) {
    // One read, so the ID and token come from the same session.
    const auto [userId, token] = store.read([](const CloudConfig& c) {
      return std::pair{c.Session.UserID, c.Session.SessionToken};
    });
    body["user_id"] = userId;
    // The cloud ties a printer to an account only for that account's holder.
    req.headers.emplace_back("Authorization", "Bearer " + token);
    log::debug("Registering printer with user_id: " + std::to_string(userId));
  } else {
    log::debug("User not logged in, registering without user_id");
  }

  req.body = json::encode(body);
  auto res = client.send(req);
  if (!res) return fail(res.error());
  // Only 200 counts; any other status fails before the body is read.
  if (res->status != 200) return fail("registration failed with status " + std::to_string(res->status));
  const RegisterResponse reply = decodeRegisterResponse(res->body);
  if (!reply.Success) return fail("registration failed");

  (void)store.update([&](CloudConfig& c) {
    // Registering the same name again overwrites its code.
    c.RegisteredPrinters[printerName] = reply.PrinterCode;
    c.Enabled = true;
  });
  // Called whether or not the link was on before: a link left on with no
  // printer has no loop yet, and the starter keeps it to one loop.
  if (startPolling) startPolling();
  return reply.PrinterCode;
}

Result<json::Map> performLogin(CloudConfigStore& store, HttpClient& client, const std::string& email,
                               const std::string& password) {
  return accountCall(store, client, "/api/login.php", json::Map{{"email", email}, {"password", password}},
                     "Login failed");
}

Result<json::Map> performSignup(CloudConfigStore& store, HttpClient& client, const std::string& fullName,
                                const std::string& email, const std::string& password) {
  return accountCall(store, client, "/api/signup.php",
                     json::Map{{"email", email}, {"full_name", fullName}, {"password", password}}, "Signup failed");
}

Error saveUserSession(CloudConfigStore& store, const json::Map& loginResult) {
  UserSession s;
  s.LoggedIn = true;
  s.UserID = userIdFrom(loginResult);
  s.UserEmail = stringMember(loginResult, "user_email");
  s.UserName = stringMember(loginResult, "user_name");
  s.UserRole = stringMember(loginResult, "user_role");
  s.SessionToken = stringMember(loginResult, "session_token");
  // Missing or unreadable: the zero time, so the next check signs out.
  if (const auto it = loginResult.find("expires_at"); it != loginResult.end() && it->is_string()) {
    if (auto t = parseRFC3339(it->get_ref<const std::string&>())) s.ExpiresAt = *t;
  }
  // Replaces the whole session, so any field absent from the reply becomes empty.
  return store.update([&](CloudConfig& c) { c.Session = std::move(s); });
}

bool isUserLoggedIn(CloudConfigStore& store, const Timestamp& now) {
  const auto [loggedIn, expires] = store.read([](const CloudConfig& c) {
    return std::pair{c.Session.LoggedIn, c.Session.ExpiresAt};
  });
  if (!loggedIn) return false;
  // Still valid while ExpiresAt is at or after now; only a strictly earlier expiry signs out.
  if (!(expires < now)) return true;
  // Cleared only if it is still the expired session: a sign-in that came
  // in meanwhile stays.
  (void)store.update([&](CloudConfig& c) {
    if (c.Session.LoggedIn && c.Session.ExpiresAt < now) clearSession(c);
  });
  return false;
}

// Compares against the local clock's current time.
bool isUserLoggedIn(CloudConfigStore& store) { return isUserLoggedIn(store, nowLocal()); }

void clearUserSession(CloudConfigStore& store) { (void)store.update(clearSession); }

std::string signedInToken(const CloudConfigStore& store) {
  // Empty when signed out, even if a token is still stored.
  return store.read([](const CloudConfig& c) { return c.Session.LoggedIn ? c.Session.SessionToken : std::string(); });
}

void endCloudSession(CloudConfigStore& store, HttpClient& client) {
  const std::string token = signedInToken(store);
  // When signed out, no request is sent.
  if (token.empty()) return;
  // The reply and any transport error are ignored, and the local session is left as it is.
  HttpRequest req{"POST",
                  cloudURL(store) + "/api/logout.php",
                  {{"Content-Type", kJson}, {"Authorization", "Bearer " + token}},
                  "{}"};
  (void)client.send(req);
}

}  // namespace rh::cloud
