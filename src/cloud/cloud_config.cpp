/*
 * Keeps the cloud link's configuration record in memory behind a store and persists it as a JSON
 * file. load reads the file, sets aside an unreadable or damaged one, unseals the session token,
 * migrating a plainly stored one, and fills in a missing client ID. Every change reaches disk
 * through saveLocked, which copies the record, drops the record lock and writes under a separate
 * file lock, skipping writes older than the one already on disk. recordWithToken gives both the
 * endpoint's view and the file's bytes; a process-wide store beside the executable backs the free
 * functions and start-up.
 */
#include "cloud/cloud_config.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>

#include "cloud/file_io.hpp"
#include "cloud/http_client.hpp"
#include "cloud/platform_paths.hpp"
#include "cloud/secret_box.hpp"
#include "cloud/secure_random.hpp"

namespace rh::cloud {

CloudConfig defaultCloudConfig() {
  CloudConfig c;
  c.CloudURL = kDefaultCloudURL;
  c.Proxy.ListenPort = kDefaultProxyPort;
  return c;
}

namespace {

// The token is passed apart from the record so toRecord can emit the in-memory token and
// encodeConfigFile the protected one, with every other field laid out identically.
json::Record recordWithToken(const CloudConfig& c, const std::string& token) {
  json::Record printers = json::Record::object();
  for (const auto& [name, code] : c.RegisteredPrinters) printers[name] = code;  // std::map: ascending bytes

  const UserSession& s = c.Session;
  json::Record session = json::Record::object();
  session["logged_in"] = s.LoggedIn;
  session["user_id"] = s.UserID;
  session["user_email"] = s.UserEmail;
  session["user_name"] = s.UserName;
  session["user_role"] = s.UserRole;
  session["session_token"] = token;
  session["expires_at"] = formatRFC3339(s.ExpiresAt);

  json::Record proxy = json::Record::object();
  proxy["enabled"] = c.Proxy.Enabled;
  proxy["listen_port"] = c.Proxy.ListenPort;
  proxy["printer_code"] = c.Proxy.PrinterCode;

  json::Record r = json::Record::object();
  r["enabled"] = c.Enabled;
  r["cloud_url"] = c.CloudURL;
  r["client_id"] = c.ClientID;
  r["registered_printers"] = std::move(printers);
  r["user_session"] = std::move(session);
  r["proxy"] = std::move(proxy);
  return r;
}

// "20260102T030405Z": names the moment a damaged file was put aside.
std::string compactUtcNow() {
  using namespace std::chrono;
  // Flooring to seconds keeps hh_mm_ss free of a fraction; floor<days> gives the UTC midnight, and
  // the remainder since it splits into hours, minutes and seconds.
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  const hh_mm_ss hms(now - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Keeps a file we cannot use beside its place, under a name that says why,
// so nothing the user had is lost when the defaults are written.
std::string pathText(const std::filesystem::path& p) {
  // u8string yields char8_t text, copied byte for byte into a std::string so it can be written to
  // std::cout.
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

bool keepAside(const std::filesystem::path& path, const std::string& why, const std::string& detail) {
  const std::string suffix = "." + why + "-" + compactUtcNow();
  Error err;
  // Up to 100 names are tried: the bare suffix, then suffix-1, suffix-2 and so on, e.g. a second
  // set-aside within the same second gets "...-20260102T030405Z-1".
  for (int i = 0; i < 100; ++i) {
    std::filesystem::path to = path;
    to += i == 0 ? suffix : suffix + "-" + std::to_string(i);
    err = moveAside(path, to);
    if (!err) {
      std::cout << "[Cloud] Config file " << pathText(path) << " " << detail << "; kept as " << pathText(to)
                << ", starting from the defaults" << std::endl;
      return true;
    }
    std::error_code ec;
    // Only an existing target means a name clash; any other failure would repeat for every name,
    // so trying stops.
    if (!std::filesystem::exists(to, ec)) break;  // failed for another reason than the name
  }
  std::cout << "[Cloud] Config file " << pathText(path) << " " << detail << " and cannot be kept aside (" << *err
            << "); using the defaults without saving" << std::endl;
  return false;
}

}  // namespace

json::Record toRecord(const CloudConfig& c) { return recordWithToken(c, c.Session.SessionToken); }

Error readCloudConfig(json::FieldReader& r, CloudConfig& c) {
  Error timeError;
  r.read("enabled", c.Enabled);
  r.read("cloud_url", c.CloudURL);
  r.read("client_id", c.ClientID);
  r.read("registered_printers", c.RegisteredPrinters);
  r.readObject("user_session", [&](json::FieldReader& s) {
    UserSession& u = c.Session;
    s.read("logged_in", u.LoggedIn);
    s.read("user_id", u.UserID);
    s.read("user_email", u.UserEmail);
    s.read("user_name", u.UserName);
    s.read("user_role", u.UserRole);
    s.read("session_token", u.SessionToken);
    std::string expires;
    s.read("expires_at", expires);
    // Only a string value is parsed; a missing or non-string expiry leaves ExpiresAt zero with no
    // error, while the other fields are still read.
    if (const json::Map* v = s.find("expires_at"); v && v->is_string()) {
      if (auto t = parseRFC3339(expires))
        u.ExpiresAt = *t;
      else
        timeError = "parsing time \"" + expires + "\": not an RFC 3339 timestamp";
    }
  });
  r.readObject("proxy", [&](json::FieldReader& p) {
    p.read("enabled", c.Proxy.Enabled);
    p.read("listen_port", c.Proxy.ListenPort);
    p.read("printer_code", c.Proxy.PrinterCode);
  });
  return timeError;
}

Result<std::string> encodeConfigFile(const CloudConfig& c) {
  // Protecting the token is the only step that can fail here.
  auto token = secret::protect(c.Session.SessionToken);
  if (!token) return fail(token.error());
  return json::encodeIndented(recordWithToken(c, *token));
}

std::filesystem::path getConfigPath() {
  if (auto exe = executablePath()) return exe->parent_path() / kConfigFileName;
  return kConfigFileName;
}

std::string generateClientID() {
  unsigned char bytes[16];
  secureRandom(bytes, sizeof bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  // Each byte gives two digits, high nibble first, e.g. 0x3c gives "3c".
  for (unsigned char b : bytes) {
    id += kDigits[b >> 4];
    id += kDigits[b & 0x0f];
  }
  return id;
}

CloudConfigStore::CloudConfigStore(std::filesystem::path path) : path_(std::move(path)) {}

void CloudConfigStore::load() {
  std::unique_lock lock(mu_);
  // Reset first so fields absent from the file keep their zero values rather than those of an
  // earlier load.
  cfg_ = CloudConfig{};

  removeLeftoverTemporaries(path_);
  auto got = readWholeFile(path_, kMaxConfigFileBytes);
  if (!got || !*got) {
    // A file that exists but cannot be read now (another process holds it,
    // no access), or is no file to read, is kept rather than overwritten.
    cfg_ = defaultCloudConfig();
    // When the file could not be set aside, nothing is saved, so the user's file is left in place.
    if (!got && !keepAside(path_, "unreadable", "cannot be read (" + got.error() + ")")) return;
    (void)saveLocked(lock);
    return;
  }

  auto doc = json::decode(**got);
  // Drops the raw text once decoded so it is not held alongside the parsed document.
  got = std::optional<std::string>();
  if (!doc || !doc->value.is_object()) {
    // Not a configuration at all.
    const std::string why = doc ? "is not a JSON object" : "is not JSON (" + doc.error() + ")";
    cfg_ = defaultCloudConfig();
    // On success this falls through to generate a client ID and write the defaults.
    if (!keepAside(path_, "damaged", why)) return;
  } else {
    json::FieldReader reader(*doc);
    (void)readCloudConfig(reader, cfg_);  // wrong types and bad times stay zero

    bool migrate = false;
    const std::string& stored = cfg_.Session.SessionToken;
    if (auto plain = secret::unprotect(stored)) {
      // A non-empty token without the protected prefix was stored in the clear; unprotect accepted
      // it, and a save is asked for to seal it.
      migrate = !stored.empty() && stored.substr(0, secret::kProtectedPrefix.size()) != secret::kProtectedPrefix;
      cfg_.Session.SessionToken = *plain;
    } else {
      // Sealed on another machine: signed out here, the rest still holds.
      cfg_.Session = UserSession{};
    }
    // With a client ID present the file is rewritten only for migration, otherwise left untouched.
    if (!cfg_.ClientID.empty()) {
      // A token left in the clear by an older file leaves the disk now.
      if (migrate) (void)saveLocked(lock);
      return;
    }
  }
  cfg_.ClientID = generateClientID();
  (void)saveLocked(lock);
}

Error CloudConfigStore::saveLocked(std::unique_lock<std::mutex>& lock) {
  // The copy and generation are taken under the record lock, which is then released so readers
  // never wait on the disk.
  CloudConfig copy = cfg_;
  const std::uint64_t gen = ++generation_;
  lock.unlock();

  Error err;
  {
    std::lock_guard fileLock(fileMu_);
    // Example: saves of generations 5 and 6 race; if 6 is written first, written_ becomes 6 and 5
    // is skipped, since the state of 6 already holds its change.
    if (gen > written_) {  // else a newer state, holding this change too, is on disk already
      auto bytes = encodeConfigFile(copy);
      err = bytes ? replaceFile(path_, *bytes) : bytes.status();
      if (!err) written_ = gen;
    }
  }
  // The record lock is taken again so the caller's lock is held on return, as it was on entry.
  lock.lock();
  return err;
}

Error CloudConfigStore::save() {
  std::unique_lock lock(mu_);
  return saveLocked(lock);
}

CloudConfig CloudConfigStore::snapshot() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::string CloudConfigStore::getClientID() {
  std::unique_lock lock(mu_);
  // Generation and save happen under the one lock, so two callers cannot produce two different
  // IDs.
  if (cfg_.ClientID.empty()) {
    cfg_.ClientID = generateClientID();
    (void)saveLocked(lock);
  }
  return cfg_.ClientID;
}

bool CloudConfigStore::shouldPoll() const {
  std::lock_guard lock(mu_);
  return cfg_.Enabled && !cfg_.RegisteredPrinters.empty();
}

bool CloudConfigStore::proxyEnabled() const {
  std::lock_guard lock(mu_);
  return cfg_.Proxy.Enabled;
}

std::map<std::string, std::string> CloudConfigStore::printerTable() const {
  std::lock_guard lock(mu_);
  return cfg_.RegisteredPrinters;
}

CloudConfigStore& cloudConfig() {
  // Built on first use, so the path is resolved only when the record is first needed.
  static CloudConfigStore store(getConfigPath());
  return store;
}

void loadCloudConfig() { cloudConfig().load(); }
Error saveCloudConfig() { return cloudConfig().save(); }
std::string getClientID() { return cloudConfig().getClientID(); }

void initCloudFeature(CloudConfigStore& store, const CloudStarters& starters) {
  (void)cloudClient();
  // The shared client is constructed before the file is read.
  store.load();
  // Both checks run after load, and an empty starter is skipped.
  if (store.shouldPoll() && starters.startPolling) starters.startPolling();
  if (store.proxyEnabled() && starters.startProxy) starters.startProxy();
}

}  // namespace rh::cloud
