/*
 * Keeps uploads waiting on disk as one JSON file each, named so that sorting by name gives arrival
 * order, and enforces a byte cap by dropping the oldest waiting files. Every method except read
 * holds mu_ and rescans the folder through listLocked, which also clears leftover temporary files.
 * takeOldest marks the file it returns as being sent so add will not drop it; only release clears
 * that mark.
 */
#include "cloud/proxy_spool.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "cloud/file_io.hpp"

namespace rh::cloud {

namespace {

constexpr std::string_view kSuffix = ".json";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads "<16 digits>-<digits>-<id>.json"; anything else is not ours.
std::optional<SpooledUpload> parseName(const std::filesystem::path& p) {
  // "0000000000001234-000007-up1.json" gives arrivedMs 1234 and uploadId "up1"; the id may itself
  // contain dashes, since only the first two dashes are split on.
  const std::string name = p.filename().string();
  if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return std::nullopt;
  const std::string stem = name.substr(0, name.size() - kSuffix.size());
  const auto first = stem.find('-');
  const auto second = first == std::string::npos ? first : stem.find('-', first + 1);
  // The first part must be exactly 16 digits, the second at least one digit, and the id must not
  // be empty.
  if (second == std::string::npos || first != 16 || !allDigits(stem.substr(0, first)) ||
      !allDigits(stem.substr(first + 1, second - first - 1)) || second + 1 == stem.size())
    return std::nullopt;
  SpooledUpload u;
  u.path = p;
  u.arrivedMs = std::stoll(stem.substr(0, first));
  u.uploadId = stem.substr(second + 1);
  return u;
}

}  // namespace

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

UploadSpool::UploadSpool(std::filesystem::path dir, std::uint64_t maxBytes,
                         std::function<void(const SpooledUpload&)> dropped)
    : dir_(std::move(dir)), maxBytes_(maxBytes), dropped_(std::move(dropped)) {}

std::vector<SpooledUpload> UploadSpool::listLocked() {
  std::vector<SpooledUpload> out;
  std::error_code ec;
  // A missing or unreadable folder yields an empty list, because the loop stops on any error.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (auto u = parseName(p)) {
      u->bytes = it->file_size(ec);
      // A file whose size cannot be read, such as one removed in the meantime, is left out.
      if (ec) {
        ec.clear();
        continue;
      }
      out.push_back(std::move(*u));
    } else if (p.filename().string().find(".json.tmp-") != std::string::npos) {
      // A write cut short by a crash; writes under way hold mu_, so none is.
      std::filesystem::remove(p, ec);
      ec.clear();
    }
  }
  // The fixed-width names sort in arrival order.
  std::sort(out.begin(), out.end(),
            [](const SpooledUpload& a, const SpooledUpload& b) { return a.path.filename() < b.path.filename(); });
  return out;
}

std::vector<SpooledUpload> UploadSpool::list() {
  std::lock_guard lock(mu_);
  return listLocked();
}

Error UploadSpool::add(std::string_view body, const std::string& uploadId) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return "mkdir " + dir_.string() + ": " + ec.message();

  auto waiting = listLocked();
  // The new body counts toward the cap: with a cap of 100, waiting files of 40 and 40, and a new
  // body of 50, the total is 130; the oldest 40 is dropped and 90 fits.
  std::uint64_t total = body.size();
  for (const auto& u : waiting) total += u.bytes;
  for (const auto& u : waiting) {
    if (total <= maxBytes_) break;
    // If the cap still cannot be met, the new file is written anyway.
    if (u.path == sending_) continue;
    std::filesystem::remove(u.path, ec);
    total -= u.bytes;
    if (dropped_) dropped_(u);
  }

  // Strictly after everything waiting, even when the clock went back.
  std::int64_t arrived = nowMs();
  // Equal times are allowed, and the sequence number then orders them.
  if (!waiting.empty()) arrived = std::max(arrived, waiting.back().arrivedMs);
  char prefix[48];
  // The sequence is cut to six digits, so it wraps after 999999.
  std::snprintf(prefix, sizeof prefix, "%016lld-%06llu-", static_cast<long long>(arrived),
                static_cast<unsigned long long>(sequence_++ % 1000000));
  // replaceFile writes a temporary file and renames it, so a listing sees either the whole upload
  // or none of it.
  return replaceFile(dir_ / (prefix + uploadId + std::string(kSuffix)), body);
}

std::optional<SpooledUpload> UploadSpool::takeOldest() {
  std::lock_guard lock(mu_);
  auto waiting = listLocked();
  if (waiting.empty()) return std::nullopt;
  sending_ = waiting.front().path;
  return waiting.front();
}

void UploadSpool::release() {
  std::lock_guard lock(mu_);
  sending_.clear();
}

Result<std::string> UploadSpool::read(const SpooledUpload& u) const {
  // No lock is taken here; the file is read by its path, and add never drops the file marked as
  // being sent.
  std::ifstream in(u.path, std::ios::binary);
  std::error_code ec;
  const auto size = std::filesystem::file_size(u.path, ec);
  if (!in || ec) return fail("open " + u.path.string() + ": " + (ec ? ec.message() : "cannot open"));
  std::string body;
  body.resize(static_cast<std::size_t>(size));
  if (!in.read(body.data(), static_cast<std::streamsize>(size)))
    return fail("read " + u.path.string() + ": short read");
  return body;
}

void UploadSpool::remove(const SpooledUpload& u) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // A failure to remove is ignored.
  std::filesystem::remove(u.path, ec);
}

}  // namespace rh::cloud
