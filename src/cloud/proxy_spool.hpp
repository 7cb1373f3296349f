#pragma once
// Uploads of the virtual printer that the cloud could not take yet, kept as
// files in one folder so they outlive a restart of the agent. Each file is
// the exact request body; its name gives the arrival order:
//   <arrival, ms since the epoch, 16 digits>-<sequence>-<upload id>.json
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.hpp"

namespace rh::cloud {

// Wall-clock milliseconds since the epoch: the spool's arrival stamps.
std::int64_t nowMs();

struct SpoolPolicy {
  std::chrono::milliseconds firstPause = std::chrono::seconds(5);  // doubles after each failed try
  std::chrono::milliseconds maxPause = std::chrono::minutes(5);
  std::chrono::milliseconds maxAge = std::chrono::hours(24);  // then the upload is given up
  std::uint64_t maxBytes = 1ull << 30;                        // then the oldest is dropped
};

struct SpooledUpload {
  std::filesystem::path path;
  std::int64_t arrivedMs = 0;
  std::string uploadId;
  std::uint64_t bytes = 0;  // of the body
};

class UploadSpool {
 public:
  // `dropped` hears of every upload pushed out to make room.
  UploadSpool(std::filesystem::path dir, std::uint64_t maxBytes, std::function<void(const SpooledUpload&)> dropped);

  const std::filesystem::path& dir() const { return dir_; }

  // Keeps `body` behind everything already waiting. Older uploads are dropped
  // while the total would pass the cap; the one being sent is never dropped.
  Error add(std::string_view body, const std::string& uploadId);

  // Waiting uploads, oldest first. Leftovers of an interrupted write go.
  std::vector<SpooledUpload> list();
  bool empty() { return list().empty(); }

  // The oldest waiting upload, marked as being sent until release().
  std::optional<SpooledUpload> takeOldest();
  void release();

  Result<std::string> read(const SpooledUpload& u) const;
  void remove(const SpooledUpload& u);

 private:
  std::vector<SpooledUpload> listLocked();

  const std::filesystem::path dir_;
  const std::uint64_t maxBytes_;
  const std::function<void(const SpooledUpload&)> dropped_;

  std::mutex mu_;  // guards the folder's content, sequence_ and sending_
  std::uint64_t sequence_ = 0;
  std::filesystem::path sending_;
};

}  // namespace rh::cloud
