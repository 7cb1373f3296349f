#pragma once
// The cloud link's persisted state: the one process-wide record, the
// configuration file beside the executable, and the installation's client ID.
//
// Every read and change of the record goes through a CloudConfigStore, whose
// one lock guards the whole record: readers get whole copies, and a change
// followed by its save is one step, so no reader sees a half-replaced record
// and no change is lost between two saves.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "codec/error.hpp"
#include "codec/json.hpp"
#include "codec/timestamp.hpp"

namespace rh::cloud {

// Used when the file cannot be read at all.
inline constexpr const char* kDefaultCloudURL = "http://127.0.0.1/calderine/DeskCourier/cloud";
inline constexpr std::int64_t kDefaultProxyPort = 9100;
inline constexpr const char* kConfigFileName = "relayharbor.config.json";

struct UserSession {
  bool LoggedIn = false;
  std::int64_t UserID = 0;
  std::string UserEmail;
  std::string UserName;
  std::string UserRole;
  std::string SessionToken;  // plain in memory, protected in the file
  Timestamp ExpiresAt;       // zero when none
};

struct ProxyConfig {
  bool Enabled = false;
  std::int64_t ListenPort = 0;
  std::string PrinterCode;
};

struct CloudConfig {
  bool Enabled = false;
  std::string CloudURL;
  std::string ClientID;
  std::map<std::string, std::string> RegisteredPrinters;  // printer name -> printer code
  UserSession Session;
  ProxyConfig Proxy;
};

// The values of a first start.
CloudConfig defaultCloudConfig();

// The record in field order, the session token as held in memory (the
// configuration endpoint answers this).
json::Record toRecord(const CloudConfig& c);

// Reads the members of a decoded object into `c` (keys without regard to
// case; wrong types leave the field alone and are noted in `reader`). Fails
// with the text of an "expires_at" that is not RFC 3339. The session token
// is taken as it stands.
Error readCloudConfig(json::FieldReader& reader, CloudConfig& c);

// The exact bytes of the file for `c`, the session token protected.
// Fails only when the token cannot be protected.
Result<std::string> encodeConfigFile(const CloudConfig& c);

// The largest configuration file read; a larger one is set aside.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

// "relayharbor.config.json" in the executable's folder; the bare name when the
// executable's path cannot be had.
std::filesystem::path getConfigPath();

// 16 bytes of the system's secure random source as 32 lower-case hex digits.
std::string generateClientID();

class CloudConfigStore {
 public:
  explicit CloudConfigStore(std::filesystem::path path);
  CloudConfigStore(const CloudConfigStore&) = delete;
  CloudConfigStore& operator=(const CloudConfigStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Fills the record from the file: a missing file gives the defaults, written
  // out; a file that is not JSON, or cannot be read (not a regular file, over
  // kMaxConfigFileBytes, no access), is kept aside first. Generates and saves
  // a client ID when the file had none. Temporary files of a save that was
  // cut short are removed first.
  void load();

  // Writes the record as it is now. The failure's text is the platform's.
  Error save();

  // A whole copy of the record.
  CloudConfig snapshot() const;

  // Runs `fn` on the record under the lock and returns its result.
  template <typename F>
  auto read(F&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(static_cast<const CloudConfig&>(cfg_));
  }

  // Changes the record under the lock, then saves what it became. The change
  // stays in memory even when the save fails.
  template <typename F>
  Error update(F&& fn) {
    std::unique_lock lock(mu_);
    std::forward<F>(fn)(cfg_);
    return saveLocked(lock);
  }

  // The current client ID; when empty, one is generated, stored and saved (a
  // failed save is not reported).
  std::string getClientID();

  // The polling loop runs while the link is on with at least one printer.
  bool shouldPoll() const;
  bool proxyEnabled() const;
  // A polling round's view of the printer table, taken at its start.
  std::map<std::string, std::string> printerTable() const;

 private:
  Error saveLocked(std::unique_lock<std::mutex>& lock);

  const std::filesystem::path path_;

  mutable std::mutex mu_;  // guards cfg_ and generation_
  CloudConfig cfg_;
  std::uint64_t generation_ = 0;  // bumped by every save request

  // Writes are serialised apart from the record so readers never wait on the
  // disk; a write older than the one on disk is skipped (the newer one
  // already holds its change).
  std::mutex fileMu_;  // guards written_ and the file itself
  std::uint64_t written_ = 0;
};

// The process-wide record, stored beside the executable.
CloudConfigStore& cloudConfig();

void loadCloudConfig();
Error saveCloudConfig();
std::string getClientID();

// Background tasks that the start-up launches when the stored settings ask
// for them; the application wires them. Each starter returns at once.
struct CloudStarters {
  std::function<void()> startPolling;  // cloudPollingLoop
  std::function<void()> startProxy;    // startTCPProxy
};

// Start-up of the cloud link, before anything else runs: creates the cloud
// client, loads the file, then starts polling and the virtual printer when
// the settings ask for them.
void initCloudFeature(CloudConfigStore& store, const CloudStarters& starters);

}  // namespace rh::cloud
