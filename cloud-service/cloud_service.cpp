/*
 * Handles each HTTP operation of the cloud over a CloudStore. makeCloudRoutes builds one
 * CloudService, used by every route, under the normalized base path, and wraps each handler so it
 * always answers JSON and turns exceptions into 500. A handler reads its body through Fields,
 * checks it, calls the store, and maps a storage error or refusal Outcome to a status through
 * refused(). An upload rings the JobBell for its printer code. A poll that asks to wait goes to a
 * PollWait, which listens on that bell and answers once jobs are handed out or the wait ends.
 * HashSlots rations password hashing for sign-up and sign-in.
 */
#include "cloud_service.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <semaphore>
#include <thread>
#include <vector>

#include "cloud_crypto.hpp"
#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/timestamp.hpp"
#include "http/answer.hpp"

namespace rh::cloudsvc {

namespace {

using http::Request;
using http::Response;
using http::bhttp::status;
using json::Map;

// Byte limits, not character limits. kMaxNameBytes is the default for every text field that sets
// no limit of its own.
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMaxErrorMessageBytes = 2000;
constexpr std::size_t kMaxSystemInfoBytes = 4096;
constexpr std::size_t kMaxUploadIdBytes = 128;

// ASCII whitespace only, with no locale involved.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Counts UTF-8 lead bytes, meaning every byte that is not 10xxxxxx. "héllo" is 6 bytes but 5 code
// points, so the password minimum counts characters, not bytes.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Cut at a character boundary.
std::string truncateUtf8(std::string s, std::size_t max) {
  // When s[max] is a continuation byte, the cut moves back to the lead byte of that character and
  // cuts before it. For "aé" (61 C3 A9) with max 2, s[2] is A9, so end becomes 1 and the result is
  // "a".
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

bool plausibleEmail(std::string_view e) {
  const auto at = e.find('@');
  // Rejects a missing '@', an '@' first or last, and anything over 254 bytes.
  if (at == 0 || at == std::string_view::npos || at + 1 >= e.size() || e.size() > 254) return false;
  if (e.find('@', at + 1) != std::string_view::npos) return false;
  // Space, control bytes and DEL are refused. Bytes above 0x7F pass, so non-ASCII addresses are
  // allowed.
  for (unsigned char c : e)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

std::optional<std::int64_t> parsePositiveDecimal(std::string_view s) {
  std::int64_t v = 0;
  // from_chars accepts no sign, space or trailing text, so "", "0", "-3" and "12a" all give
  // nullopt.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

std::string rfc3339Utc(std::int64_t ms) {
  Timestamp t;
  // 5123 ms gives 5 s and 123000000 ns.
  t.unixSeconds = ms / 1000;
  t.nanos = static_cast<std::int32_t>(ms % 1000) * 1'000'000;
  return formatRFC3339(t);
}

std::string sizeText(std::uint64_t bytes) {
  // Only an exact multiple of a MiB is written in MiB: 8388608 gives "8 MiB", while 8388609 gives
  // "8388609 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

void ok(Response& res, Map value) {
  // Every successful answer carries success true, which is what the bench client checks for.
  value["success"] = true;
  http::answerJson(res, value);
}

void fail(Response& res, status st, std::string_view error) { http::answerJsonError(res, st, error); }

// Each Argon2id run takes 64 MiB and a core, so no more run at once than
// there are cores, and a short line waits for them. Whoever finds the line
// full, or waits its limit (2 s unless set), is told to come back: a sign-in flood is shed at
// once, and the agent's 10-second limit is never spent waiting here.
class HashSlots {
 public:
  // Slots equal the core count clamped to 1 through 8. A hardware_concurrency of 0, meaning
  // unknown, gives 1.
  explicit HashSlots(std::chrono::milliseconds wait)
      : wait_(wait), slots_(static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u))) {}

  bool acquire() {
    // fetch_add returns the count before this caller. When 16 are already waiting, the 17th sees
    // 16, backs its increment out, and is turned away without waiting.
    if (waiting_.fetch_add(1) >= kMaxWaiting) {
      waiting_.fetch_sub(1);
      return false;
    }
    // Returns at once when a slot is free, or false after waiting wait_.
    const bool got = slots_.try_acquire_for(wait_);
    waiting_.fetch_sub(1);
    return got;
  }
  void release() { slots_.release(); }

 private:
  static constexpr int kMaxWaiting = 16;
  std::chrono::milliseconds wait_;
  std::counting_semaphore<> slots_;
  std::atomic<int> waiting_{0};  // callers in acquire(), holders excluded
};

// Takes a slot on construction and gives it back on destruction, but only if it got one. It cannot
// be copied, so no slot can be released twice.
struct HashSlot {
  explicit HashSlot(HashSlots& s) : slots(s), held(s.acquire()) {}
  ~HashSlot() {
    if (held) slots.release();
  }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
  HashSlots& slots;
  const bool held;
};

void busy(Response& res) {
  fail(res, status::service_unavailable, "Server busy, try again");
  // A 503 with Retry-After of 2 seconds.
  res.set(http::bhttp::field::retry_after, "2");
}

// What the client is told of a refusal: one table for every operation.
std::pair<status, std::string_view> refusal(Outcome outcome) {
  // done falls out of the switch to the 500 at the end. refused() returns before that for done, so
  // this table only sees refusals.
  switch (outcome) {
    case Outcome::done: break;
    case Outcome::emailTaken: return {status::conflict, "An account with this email already exists"};
    case Outcome::unknownUser: return {status::not_found, "Unknown user"};
    case Outcome::unknownPrinter: return {status::not_found, "Unknown printer code"};
    case Outcome::noSuchRegistration: return {status::not_found, "No such printer for this client"};
    case Outcome::unknownJob: return {status::not_found, "Unknown job"};
    case Outcome::jobCompleted: return {status::conflict, "job already completed"};
    case Outcome::jobBeingPrinted: return {status::conflict, "job is being printed"};
    case Outcome::jobNotHandedOut: return {status::conflict, "job is not handed out"};
    case Outcome::notAuthorized: return {status::unauthorized, "Sign in as the account holder"};
  }
  return {status::internal_server_error, "Internal error"};
}

// Answers a storage failure or a refusal; true when it has.
bool refused(Response& res, const Error& error) {
  // The storage detail goes only to stderr. The client gets a generic 500.
  if (!error) return false;
  std::fprintf(stderr, "[Cloud] storage error: %s\n", error->c_str());
  fail(res, status::internal_server_error, "Storage error, try again");
  return true;
}
// A failed StoreResult is a storage error, done lets the handler go on, and any other outcome is
// sent as the refusal from the table.
bool refused(Response& res, const StoreResult& r) {
  if (!r) return refused(res, r.status());
  if (*r == Outcome::done) return false;
  const auto [st, text] = refusal(*r);
  fail(res, st, text);
  return true;
}

// Members of one request body. Each getter records the first problem and
// answers false; `error()` is then the text to send with 400.
class Fields {
 public:
  // With a body that is not an object, the error is set at once, so every getter returns false and
  // the handler answers 400 with this text.
  explicit Fields(const Map& body) : reader_(body) {
    if (!body.is_object()) error_ = "request body must be a JSON object";
  }

  // A missing or null member is fine when it is optional, and out is left as it was. When it is
  // required, the answer is "<key> is required". Length is counted in bytes of the decoded string,
  // so for example "email is too long".
  bool text(std::string_view key, std::string& out, bool required, std::size_t maxBytes = kMaxNameBytes) {
    if (!error_.empty()) return false;
    const Map* v = reader_.find(key);
    if (!v || v->is_null()) return !required || missing(key);
    if (!v->is_string()) return bad(key, "must be a string");
    out = v->get<std::string>();
    if (out.size() > maxBytes) return bad(key, "is too long");
    return true;
  }

  // A JSON integer, or (when `decimalText`) a string of decimal digits.
  bool integer(std::string_view key, std::optional<std::int64_t>& out, bool required, bool decimalText = false) {
    if (!error_.empty()) return false;
    const Map* v = reader_.find(key);
    if (!v || v->is_null()) return !required || missing(key);
    // Takes signed integers, and unsigned ones up to INT64_MAX. A larger unsigned value, or a
    // float such as 5.0, gets "must be an integer".
    if (v->is_number_integer() &&
        (!v->is_number_unsigned() || v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
      out = v->get<std::int64_t>();
      return true;
    }
    if (decimalText && v->is_string()) {
      std::int64_t n = 0;
      const auto& s = v->get_ref<const std::string&>();
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      // The text must be digits for the whole string. from_chars accepts a leading '-', so "-4"
      // passes here and the handlers check the sign themselves.
      if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) {
        out = n;
        return true;
      }
    }
    return bad(key, "must be an integer");
  }

  // Gives the member with no type check, for fields the caller checks itself.
  const Map* raw(std::string_view key) const { return reader_.find(key); }
  const std::string& error() const { return error_; }

 private:
  bool missing(std::string_view key) { return bad(key, "is required"); }
  bool bad(std::string_view key, std::string_view what) {
    error_ = std::string(key) + " " + std::string(what);
    return false;
  }

  json::FieldReader reader_;
  std::string error_;
};

class CloudService : public std::enable_shared_from_this<CloudService> {
 public:
  // The bell comes from the options when given, so other code can share it. The dummy hash costs
  // one Argon2id run, paid once at construction.
  CloudService(CloudStore& store, ServiceOptions options)
      : store_(store),
        options_(std::move(options)),
        bell_(options_.jobBell ? options_.jobBell : std::make_shared<JobBell>()),
        hashSlots_(options_.hashQueueWait) {
    // Sign-in with an unknown e-mail verifies against this, so both take as long.
    dummyHash_ = crypto::hashPassword("not a password of anyone").value_or("");
  }

  // ---- accounts ----

  void signup(Request& req, Response& res) {
    // When readBody gives nothing, it has already answered 400.
    auto body = readBody(req, res);
    if (!body) return;
    Fields f(*body);
    std::string email, fullName, password;
    // The getters stop at the first problem, whose text becomes the 400. The password may be up to
    // 1024 bytes.
    if (!f.text("email", email, true) || !f.text("full_name", fullName, true) ||
        !f.text("password", password, true, kMaxPasswordBytes))
      return fail(res, status::bad_request, f.error());
    email = normalizeEmail(email);
    fullName = std::string(trim(fullName));
    if (!plausibleEmail(email)) return fail(res, status::bad_request, "Invalid email address");
    if (fullName.empty()) return fail(res, status::bad_request, "Full name is required");
    // The minimum counts code points, so 8 non-ASCII characters are enough.
    if (codePoints(password) < 8) return fail(res, status::bad_request, "Password must be at least 8 characters");
    // The slot is taken only after the cheap checks, so bad input never waits for or holds a
    // hashing slot.
    const HashSlot slot(hashSlots_);
    if (!slot.held) return busy(res);
    const auto hash = crypto::hashPassword(password);
    if (!hash) return fail(res, status::service_unavailable, "Server busy, try again");
    std::int64_t id = 0;
    // The store refuses a taken e-mail with emailTaken, which becomes 409.
    if (refused(res, store_.createUser(email, fullName, *hash, id))) return;
    ok(res, Map{{"message", "Account created"}, {"user_email", email}, {"user_id", id}});
  }

  void login(Request& req, Response& res) {
    auto body = readBody(req, res);
    if (!body) return;
    Fields f(*body);
    std::string email, password;
    if (!f.text("email", email, true, 1024) || !f.text("password", password, true, kMaxPasswordBytes))
      return fail(res, status::bad_request, f.error());
    email = normalizeEmail(email);

    // Held from the throttle's count to the password check: a sign-in shed
    // here costs no store work and counts as no failure.
    const HashSlot slot(hashSlots_);
    if (!slot.held) return busy(res);

    // The e-mail from this address (a header value holds no line feed), the
    // e-mail from anywhere with a higher ceiling, and the address.
    const auto addr = clientAddress(req);
    // Each key is paired with its own failure limit from the throttle options. Without a client
    // address, the first key uses an empty address.
    const std::vector<std::string> emailKeys{"email+addr:" + addr.value_or("") + "\n" + email, "email:" + email};
    std::vector<std::pair<std::string, int>> keys{{emailKeys[0], options_.throttle.emailFailures},
                                                  {emailKeys[1], options_.throttle.emailCeiling}};
    // The address key is kept apart so that a successful sign-in can pass it to throttleSuccess.
    std::optional<std::pair<std::string, int>> addressKey;
    if (addr) {
      addressKey.emplace("addr:" + *addr, options_.throttle.addressFailures);
      keys.push_back(*addressKey);
    }
    // A positive value is the time, in store milliseconds, until which sign-in is blocked. Zero
    // lets the attempt go on.
    const auto blockedUntil = store_.throttleAttempt(keys, options_.throttle);
    if (refused(res, blockedUntil.status())) return;
    if (*blockedUntil > 0) {
      // Rounds up to whole seconds: blocked 1500 ms ahead gives (1500+999)/1000 = 2. The max below
      // keeps Retry-After at least 1.
      const auto wait = (*blockedUntil - store_.nowMs() + 999) / 1000;
      fail(res, status::too_many_requests, "Too many failed sign-ins, try again later");
      res.set(http::bhttp::field::retry_after, std::to_string(std::max<std::int64_t>(wait, 1)));
      return;
    }

    User user;
    const StoreResult found = store_.findUser(email, user);
    const bool known = found && *found == Outcome::done;
    // A storage error or any outcome other than unknownUser is answered here. An unknown user goes
    // on to the dummy check with valid set to false.
    if (!known && (!found || *found != Outcome::unknownUser)) return (void)refused(res, found);
    // The comma expression runs the dummy verification for its time cost and then gives false.
    const bool valid = known ? crypto::verifyPassword(user.passwordHash, password)
                             : (crypto::verifyPassword(dummyHash_, password), false);
    // A wrong password sends nothing more to the store. Only a correct one reaches
    // throttleSuccess, with the same e-mail keys and address key.
    if (!valid) return fail(res, status::unauthorized, "Invalid email or password");
    if (refused(res, store_.throttleSuccess(emailKeys, addressKey))) return;

    // The raw token goes only to the client. The store gets its hash.
    const std::string token = crypto::newSessionToken();
    // Now is rounded down to a whole second before adding the lifetime: 12345 ms with 3600 s gives
    // 3612000 ms. So expires_at carries no fraction of a second.
    const std::int64_t expiresMs =
        store_.nowMs() / 1000 * 1000 +
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.sessionLifetime).count();
    if (refused(res, store_.createSession(user.id, crypto::tokenHash(token), expiresMs))) return;
    ok(res, Map{{"expires_at", rfc3339Utc(expiresMs)},
                {"session_token", token},
                {"user_email", user.email},
                {"user_id", user.id},
                {"user_name", user.fullName},
                {"user_role", user.role}});
  }

  void logout(Request& req, Response& res) {
    // Sign-out needs only the bearer token and no body. The store decides what an unknown token
    // gets.
    const auto hash = bearerHash(req);
    if (!hash) return fail(res, status::unauthorized, "Session token required");
    if (refused(res, store_.endSession(*hash))) return;
    ok(res, Map{{"message", "Signed out"}});
  }

  // ---- printers ----

  void smartRegister(Request& req, Response& res) {
    auto body = readBody(req, res);
    if (!body) return;
    Fields f(*body);
    PrinterRegistration reg;
    std::optional<std::int64_t> userId;
    // user_id may be a JSON integer or decimal text.
    if (!f.text("client_id", reg.clientId, true) || !f.text("printer_name", reg.printerName, true) ||
        !f.text("printer_type", reg.printerType, false) || !f.integer("user_id", userId, false, true))
      return fail(res, status::bad_request, f.error());
    if (reg.clientId.empty()) return fail(res, status::bad_request, "client_id is required");
    if (reg.printerName.empty()) return fail(res, status::bad_request, "printer_name is required");
    // Fields::integer lets 0 and negative values through, so they are turned away here.
    if (userId && *userId <= 0) return fail(res, status::bad_request, "user_id must be positive");
    // system_info may be any JSON value. It is stored re-encoded, and its limit applies to the
    // encoded bytes.
    if (const Map* info = f.raw("system_info"); info && !info->is_null()) {
      reg.systemInfo = json::encode(*info);
      if (reg.systemInfo.size() > kMaxSystemInfoBytes) return fail(res, status::bad_request, "system_info is too long");
    }
    reg.userId = userId;
    // Only a registration tied to a user needs a bearer token authorized for that user. Without
    // user_id none is asked for.
    if (userId && refused(res, store_.authorizeUser(bearerHash(req), *userId))) return;
    std::string code;
    if (refused(res, store_.registerPrinter(reg, code))) return;
    ok(res, Map{{"message", "Printer registered"}, {"printer_code", code}});
  }

  void userPrinters(Request& req, Response& res) {
    // An absent user_id and an empty one are refused alike.
    const std::string raw = http::queryValue(req, "user_id");
    if (raw.empty()) return fail(res, status::bad_request, "user_id required");
    const auto userId = parsePositiveDecimal(raw);
    if (!userId) return fail(res, status::bad_request, "Invalid user_id");
    if (refused(res, store_.authorizeUser(bearerHash(req), *userId))) return;
    std::map<std::string, std::string> printers;
    if (refused(res, store_.userPrinters(*userId, printers))) return;
    Map list = Map::object();
    // printers is keyed by name, so the answer lists names in sorted order, each with its code.
    for (const auto& [name, code] : printers) list[name] = code;
    ok(res, Map{{"count", printers.size()}, {"printers", std::move(list)}});
  }

  void unlink(Request& req, Response& res) {
    auto body = readBody(req, res);
    if (!body) return;
    Fields f(*body);
    std::string code, clientId, machine;
    if (!f.text("printer_code", code, true) || !f.text("client_id", clientId, true) ||
        !f.text("machine_name", machine, false))
      return fail(res, status::bad_request, f.error());
    if (refused(res, store_.unlinkPrinter(code, clientId))) return;
    ok(res, Map{{"message", "Printer unlinked"}});
  }

  // ---- jobs ----

  void print(Request& req, Response& res) {
    auto body = readBody(req, res);
    if (!body) return;
    Fields f(*body);
    std::string code, sourceApp, uploadId;
    // When priority is absent it defaults to 5 at addJob.
    std::optional<std::int64_t> priority;
    if (!f.text("printer_code", code, true) || !f.integer("priority", priority, false) ||
        !f.text("source_app", sourceApp, false) || !f.text("upload_id", uploadId, false, kMaxUploadIdBytes))
      return fail(res, status::bad_request, f.error());
    const Map* rawData = f.raw("raw_data");
    if (!rawData || rawData->is_null()) return fail(res, status::bad_request, "raw_data is required");
    if (!rawData->is_string()) return fail(res, status::bad_request, "raw_data must be a string");
    // rawData points into body, so it may not be used after the reset on the next line. Only the
    // decoded bytes are kept.
    auto data = base64::decodeStrict(rawData->get_ref<const std::string&>());
    body.reset();  // the encoded copy is no longer needed
    if (!data) return fail(res, status::bad_request, "raw_data is not valid base64");
    if (data->empty()) return fail(res, status::bad_request, "raw_data is empty");
    // The limit applies to the decoded bytes. bodyLimitFor sizes the request body limit to fit the
    // encoded form.
    if (data->size() > options_.maxJobBytes)
      return fail(res, status::payload_too_large, "Job data exceeds the limit of " + sizeText(options_.maxJobBytes));
    std::int64_t jobId = 0;
    if (refused(res, store_.addJob(code, priority.value_or(5), sourceApp, *data, jobId, uploadId))) return;
    // The bell rings only after addJob returned, so a woken poll finds the job in the store.
    bell_->ring(code);
    ok(res, Map{{"job_id", jobId}, {"message", "Job queued"}});
  }

  void poll(Request& req, Response& res, http::Holder* holder) {
    const std::string code = http::queryValue(req, "printer_code");
    if (code.empty()) return fail(res, status::bad_request, "printer_code required");
    std::int64_t wait = 0;
    // wait is read only when long polling is on. Otherwise it is ignored and the poll answers at
    // once.
    if (const std::string raw = http::queryValue(req, "wait"); options_.longPoll && !raw.empty()) {
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), wait);
      // All digits but too large for int64 is taken as the maximum rather than refused. "-1", "5s"
      // and a negative overflow get 400.
      if (ec == std::errc::result_out_of_range && end == raw.data() + raw.size() && raw.front() != '-') {
        wait = kMaxPollWaitSeconds;
      } else if (ec != std::errc() || end != raw.data() + raw.size() || wait < 0) {
        return fail(res, status::bad_request, "Invalid wait");
      }
      wait = std::min(wait, kMaxPollWaitSeconds);
    }
    // Without a holder the poll cannot be held, so it answers at once, with no long_poll flag.
    if (wait == 0 || !holder) return (void)pollInto(res, code, false);
    // The held answer goes to a PollWait, which completes it later. This handler returns without
    // writing res.
    startWait(code, std::chrono::seconds(wait), holder->hold());
  }

  // Answers one poll from the store; true when the answer is final (jobs
  // handed out, or a refusal). `held` tells the agent that the service holds
  // polls, so it may poll again at once.
  bool pollInto(Response& res, const std::string& code, bool held) {
    std::vector<Job> jobs;
    // pollJobs hands the jobs out, so they will not come again in a later poll.
    if (refused(res, store_.pollJobs(code, jobs))) return true;
    Map list = Map::array();
    for (auto& j : jobs) {
      list.push_back(Map{{"created_at", rfc3339Utc(j.createdMs)},
                         {"job_id", std::to_string(j.id)},
                         {"priority", j.priority},
                         {"raw_data", base64::encode(j.data)},
                         {"source_app", j.sourceApp}});
      // Each job's bytes are freed once encoded, so not all decoded and encoded copies are held at
      // once.
      std::string().swap(j.data);
    }
    Map answer{{"count", jobs.size()}, {"jobs", std::move(list)}};
    if (held) answer["long_poll"] = true;
    ok(res, std::move(answer));
    // An empty answer is written but not final. A PollWait drops it and keeps waiting, unless its
    // time is up.
    return !jobs.empty();
  }

  JobBell& bell() { return *bell_; }

  void jobStatus(Request& req, Response& res) {
    auto body = readBody(req, res);
    if (!body) return;
    Fields f(*body);
    std::optional<std::int64_t> jobId;
    std::string state, message;
    if (!f.integer("job_id", jobId, true, true) || !f.text("status", state, true) ||
        !f.text("error_message", message, false, SIZE_MAX))
      return fail(res, status::bad_request, f.error());
    // Only these two exact, case-sensitive words are accepted.
    if (state != "completed" && state != "failed")
      return fail(res, status::bad_request, "status must be \"completed\" or \"failed\"");
    if (refused(res, store_.recordStatus(*jobId, state == "completed", truncateUtf8(message, kMaxErrorMessageBytes))))
      return;
    ok(res, Map::object());
  }

  void pendingJobs(Request& req, Response& res) {
    const std::string code = http::queryValue(req, "printer_code");
    if (code.empty()) return fail(res, status::bad_request, "printer_code required");
    // The bearer must be authorized for this printer before its queue is shown.
    if (refused(res, store_.authorizePrinter(bearerHash(req), code))) return;
    std::vector<Job> jobs;
    if (refused(res, store_.pendingJobs(code, jobs))) return;
    Map list = Map::array();
    for (const auto& j : jobs) {
      list.push_back(Map{{"created_at", rfc3339Utc(j.createdMs)},
                         {"error_message", j.errorMessage},
                         {"id", j.id},
                         {"priority", j.priority},
                         {"size", j.size},
                         {"source_app", j.sourceApp},
                         {"status", j.state}});
    }
    ok(res, Map{{"count", jobs.size()}, {"jobs", std::move(list)}});
  }

  void retryJob(Request& req, Response& res) {
    const auto id = jobIdOf(req, res);
    if (!id) return;
    if (refused(res, store_.authorizeJob(bearerHash(req), *id))) return;
    if (refused(res, store_.retryJob(*id))) return;
    bell_->ringAll();  // the store does not say whose job it was
    ok(res, Map{{"message", "Job queued again"}});
  }

  void deleteJob(Request& req, Response& res) {
    const auto id = jobIdOf(req, res);
    if (!id) return;
    if (refused(res, store_.authorizeJob(bearerHash(req), *id))) return;
    if (refused(res, store_.deleteJob(*id))) return;
    ok(res, Map{{"message", "Job deleted"}});
  }

 private:
  // The hash of the "Authorization: Bearer <token>" credential, if any.
  static std::optional<std::string> bearerHash(const Request& req) {
    // With no Authorization header there is no hash, and the store's authorize calls get nullopt.
    const auto it = req.find(http::bhttp::field::authorization);
    if (it == req.end()) return std::nullopt;
    const std::string_view value = it->value();
    constexpr std::string_view scheme = "bearer ";  // the scheme name is case-insensitive
    if (value.size() <= scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if ((value[i] | 0x20) != scheme[i]) return std::nullopt;
    // "Bearer  abc " gives the token "abc". A token that is only spaces gives no hash.
    const std::string_view token = trim(value.substr(scheme.size()));
    if (token.empty()) return std::nullopt;
    return crypto::tokenHash(token);
  }

  std::optional<Map> readBody(const Request& req, Response& res) {
    // Every decode failure is answered here, so callers only check the optional.
    auto body = json::decodeFirst(req.body());
    if (!body) {
      fail(res, status::bad_request, "Invalid JSON body");
      return std::nullopt;
    }
    return std::move(*body);
  }

  std::optional<std::int64_t> jobIdOf(const Request& req, Response& res) {
    auto body = readBody(req, res);
    if (!body) return std::nullopt;
    Fields f(*body);
    std::optional<std::int64_t> id;
    if (!f.integer("job_id", id, true, true)) {
      fail(res, status::bad_request, f.error());
      return std::nullopt;
    }
    return id;
  }

  std::optional<std::string> clientAddress(const Request& req) const {
    // With no header configured, no address is used, and sign-in throttling has no address key.
    if (options_.clientAddressHeader.empty()) return std::nullopt;
    const auto it = req.find(options_.clientAddressHeader);
    if (it == req.end()) return std::nullopt;
    std::string_view v = it->value();
    // Of several comma-separated entries only the last is used: "a, b" gives "b".
    if (const auto comma = v.rfind(','); comma != std::string_view::npos) v = v.substr(comma + 1);
    v = trim(v);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }

  void startWait(const std::string& code, std::chrono::seconds wait, std::shared_ptr<http::HeldAnswer> held);

  CloudStore& store_;
  ServiceOptions options_;
  std::shared_ptr<JobBell> bell_;
  std::string dummyHash_;
  HashSlots hashSlots_;
};

// One held poll. It listens on the bell before each store call, so that a
// job arriving during the call is not missed, and never runs two store calls
// at once, so that no job is handed out to an answer that cannot be sent.
// Costs no thread while it waits: the transport holds the answer and its timer.
class PollWait : public std::enable_shared_from_this<PollWait> {
 public:
  // The shared service pointer keeps the service alive while a poll waits.
  PollWait(std::shared_ptr<CloudService> svc, std::string code, std::shared_ptr<http::HeldAnswer> held)
      : svc_(std::move(svc)), code_(std::move(code)), held_(std::move(held)) {}

  // On the pool thread of the poll's handler.
  void begin(std::chrono::seconds wait) {
    // The timer is set before the first attempt. polling_ is set before attempt() runs, so a ring
    // or expiry that arrives during it only sets a flag.
    held_->after(wait, [self = shared_from_this()] { self->expire(); });
    {
      std::lock_guard lock(mu_);
      polling_ = true;
    }
    attempt();
  }

 private:
  // The bell rang: a job may be waiting.
  void wake() {
    {
      std::lock_guard lock(mu_);
      // The fired ticket is dropped, so the next attempt's listen() registers again.
      ticket_.reset();
      // An attempt is already running or queued. Setting again_ makes it loop instead of starting
      // a second store call.
      if (polling_) {
        again_ = true;
        return;
      }
      polling_ = true;
    }
    runAttempt();
  }

  // Time is up, the server stops, or the client left.
  void expire() {
    {
      std::lock_guard lock(mu_);
      expired_ = true;
      // The running attempt sees expired_ when it checks again_ and expired_ under the lock, and
      // loops once more as the last try.
      if (polling_) return;  // the running attempt answers
      polling_ = true;
    }
    // The client is gone, so no store call is made and no job is handed out.
    if (!held_->waiting()) return stopListening();
    runAttempt();
  }

  void runAttempt() {
    // The attempt runs on the blocking pool, not on the bell's or the timer's thread. A false
    // return means it was not queued.
    if (held_->runBlocking([self = shared_from_this()] { self->attempt(); })) return;
    stopListening();  // the server is going away
  }

  // Store calls, one at a time, on the pool.
  void attempt() {
    for (;;) {
      bool last;
      {
        std::lock_guard lock(mu_);
        // last is read before the store call. An expiry after this point is seen under the lock
        // after the call and causes one more round.
        again_ = false;
        last = expired_;
      }
      // If the client left, no store call is made, so no jobs are lost to an answer that cannot be
      // sent.
      if (!held_->waiting()) return stopListening();
      // The last round does not listen, because it answers whatever it finds.
      if (!last) listen();
      // A fresh response each round, because an empty answer is thrown away.
      http::Response res{http::bhttp::status::ok, 11};
      res.set(http::bhttp::field::content_type, "application/json");
      bool final = true;
      try {
        final = svc_->pollInto(res, code_, true);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[Cloud] request failed: %s\n", e.what());
        res.body().clear();
        fail(res, status::internal_server_error, "Internal error");
      }
      // The answer is sent when jobs were handed out, on a refusal, or when time is up, whatever
      // was found.
      if (final || last) {
        stopListening();
        held_->complete(std::move(res));
        return;
      }
      std::lock_guard lock(mu_);
      // A ring or an expiry during the store call means another round. Otherwise polling_ is
      // released and wake() or expire() starts the next one.
      if (!again_ && !expired_) {
        polling_ = false;
        return;
      }
    }
  }

  void listen() {
    std::lock_guard lock(mu_);
    // At most one registration with the bell at a time.
    if (ticket_) return;
    // A weak pointer, so the bell's callback does not keep the PollWait alive. A ring after it is
    // gone does nothing.
    ticket_ = svc_->bell().listen(code_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake();
    });
  }

  void stopListening() {
    std::optional<JobBell::Ticket> ticket;
    {
      std::lock_guard lock(mu_);
      // The ticket is taken out under the lock, so only one caller gets it and it is cancelled at
      // most once.
      ticket.swap(ticket_);
    }
    if (ticket) svc_->bell().cancel(code_, *ticket);
  }

  const std::shared_ptr<CloudService> svc_;
  const std::string code_;
  const std::shared_ptr<http::HeldAnswer> held_;
  std::mutex mu_;  // guards the fields below; held over the bell's own lock, never the other way
  std::optional<JobBell::Ticket> ticket_;
  bool polling_ = false;  // an attempt runs or is queued
  bool again_ = false;    // the bell rang during it
  bool expired_ = false;  // the next attempt answers, jobs or not
};

void CloudService::startWait(const std::string& code, std::chrono::seconds wait,
                             std::shared_ptr<http::HeldAnswer> held) {
  // After begin() the PollWait stays alive through the timer callback and the queued attempts, not
  // through this call.
  std::make_shared<PollWait>(shared_from_this(), code, std::move(held))->begin(wait);
}

using Method = http::bhttp::verb;
using Action = void (CloudService::*)(Request&, Response&);

// One operation: JSON answers, and no exception leaves it.
http::RouteHandler wrap(const std::shared_ptr<CloudService>& svc, Action action) {
  // The content type is set first, so the 500 from a thrown exception is JSON too. The body is
  // cleared so no partial answer is mixed into it.
  return [svc, action](Request& req, Response& res) {
    res.set(http::bhttp::field::content_type, "application/json");
    try {
      ((*svc).*action)(req, res);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Cloud] request failed: %s\n", e.what());
      res.body().clear();
      fail(res, status::internal_server_error, "Internal error");
    }
  };
}

// The same wrapping for handlers that may hold their answer. An exception in poll is answered on
// res before any hold.
http::HoldingRouteHandler wrapHolding(const std::shared_ptr<CloudService>& svc,
                                      void (CloudService::*action)(Request&, Response&, http::Holder*)) {
  return [svc, action](Request& req, Response& res, http::Holder* holder) {
    res.set(http::bhttp::field::content_type, "application/json");
    try {
      ((*svc).*action)(req, res, holder);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Cloud] request failed: %s\n", e.what());
      res.body().clear();
      fail(res, status::internal_server_error, "Internal error");
    }
  };
}

// The one method an operation takes; a preflight route also answers OPTIONS.
// No HEAD for GET: a poll hands jobs out, and HEAD would drop them.
http::Methods takes(Method method, bool preflight = false) {
  // Any other method gets 405 with an Allow header that names the one method taken, and OPTIONS
  // too on a preflight route.
  const std::string name(to_string(method));
  const std::string allow = preflight ? name + ", OPTIONS" : name;
  http::Methods methods = http::only({name}, [allow](Response& res) {
    fail(res, status::method_not_allowed, "Method not allowed");
    res.set(http::bhttp::field::allow, allow);
  });
  if (preflight) {
    // OPTIONS goes to a fixed answer that only sets the content type.
    methods.fixed.emplace_back("OPTIONS",
                               [](Response& res) { res.set(http::bhttp::field::content_type, "application/json"); });
  }
  return methods;
}

}  // namespace

// Trailing slashes are stripped: "/a/b/" gives "/a/b", and "" or "/" gives the empty root. Refused
// are a path without a leading '/', one that cleanPath would change, and one holding '?' or '#'.
std::optional<std::string> normalizeBasePath(std::string_view path) {
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return std::string();
  if (p.front() != '/' || http::cleanPath(p) != p || p.find_first_of("?#") != std::string::npos) return std::nullopt;
  return p;
}

std::string normalizeEmail(std::string_view email) {
  std::string e(trim(email));
  // Only ASCII letters are lowercased. Other bytes stay as they are.
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

// The base64 size of the largest job plus 1 MiB for the rest of the JSON. For 3 MiB, (3145728+2)/3
// = 1048576, times 4 is 4194304, plus 1048576 gives 5242880, which is 5 MiB.
std::uint64_t bodyLimitFor(std::uint64_t maxJobBytes) { return (maxJobBytes + 2) / 3 * 4 + (1u << 20); }

std::shared_ptr<http::Router> makeCloudRoutes(CloudStore& store, ServiceOptions options) {
  // A base path that fails normalization falls back to "", so the routes sit at the root.
  const std::string base = normalizeBasePath(options.basePath).value_or("");
  // One service for every route, so the hash slots, the dummy hash and the bell are shared.
  auto svc = std::make_shared<CloudService>(store, std::move(options));
  auto router = std::make_shared<http::Router>();
  using http::HeaderSet;
  constexpr auto GET = Method::get;
  constexpr auto POST = Method::post;
  const auto none = HeaderSet::none;
  // Every operation waits on the store (its lock and an fsync), some on
  // password hashing or large bodies, so none runs on an I/O thread that
  // other connections share.
  // clang-format off
  //           path                                 headers  methods      blocks  handler
  router->add({base + "/smart-register.php",        none,    takes(POST), true,   wrap(svc, &CloudService::smartRegister)});
  // Handlers that block go to the worker pool, as the comment above says.
  router->add({base + "/api/login.php",             none,    takes(POST), true,   wrap(svc, &CloudService::login)});
  router->add({base + "/api/signup.php",            none,    takes(POST), true,   wrap(svc, &CloudService::signup)});
  router->add({base + "/api/logout.php",            none,    takes(POST), true,   wrap(svc, &CloudService::logout)});
  // The poll route has no plain handler. Its holding handler gets a Holder when the transport can
  // hold answers.
  router->add({base + "/poll.php",                  none,    takes(GET),  true,   nullptr, nullptr, wrapHolding(svc, &CloudService::poll)});
  router->add({base + "/status.php",                none,    takes(POST), true,   wrap(svc, &CloudService::jobStatus)});
  router->add({base + "/print.php",                 none,    takes(POST), true,   wrap(svc, &CloudService::print)});
  router->add({base + "/api/pending-jobs.php",      none,    takes(GET),  true,   wrap(svc, &CloudService::pendingJobs)});
  router->add({base + "/api/retry-job.php",         none,    takes(POST), true,   wrap(svc, &CloudService::retryJob)});
  router->add({base + "/api/delete-job.php",        none,    takes(POST), true,   wrap(svc, &CloudService::deleteJob)});
  router->add({base + "/api/user-printers.php",     none,    takes(GET),  true,   wrap(svc, &CloudService::userPrinters)});
  // The dashboard page posts here itself, from the agent's origin.
  router->add({base + "/unlink.php", HeaderSet::printPreflight, takes(POST, true), true,
               wrap(svc, &CloudService::unlink)});
  // clang-format on
  router->add({"/", none, http::anyMethod(), false,
               [](Request&, Response& res) { fail(res, status::not_found, "Not found"); }});
  return router;
}

}  // namespace rh::cloudsvc
