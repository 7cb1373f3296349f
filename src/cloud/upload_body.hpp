#pragma once
// A captured print job and the one upload body built from it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rh::cloud {

// The bytes one connection delivered, kept in pieces so a large capture
// never waits on a reallocation that holds it twice. Every piece but the
// last is full, and a full piece's size is a multiple of 3, so each piece
// encodes to base64 on its own.
class CapturedJob {
 public:
  static constexpr std::size_t kPieceBytes = 3 * 349525;  // just under 1 MiB

  CapturedJob() = default;
  explicit CapturedJob(std::string_view bytes);

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room at the end for the next read (at least one byte) ...
  char* spare(std::size_t& room);
  // ... of which `n` bytes were filled.
  void commit(std::size_t n);

  template <typename F>
  void forEachPiece(F&& fn) const {
    for (std::size_t i = 0; i < pieces_.size(); ++i)
      fn(std::string_view(pieces_[i].get(), i + 1 < pieces_.size() ? kPieceBytes : lastUsed_));
  }

  void clear();

 private:
  std::vector<std::unique_ptr<char[]>> pieces_;
  std::size_t lastUsed_ = 0;  // bytes in the last piece
  std::uint64_t size_ = 0;
};

// 128 random bits as 32 lower-case hex digits: names one upload across its
// retries.
std::string newUploadId();

// {"printer_code":...,"priority":5,"raw_data":"<base64>","source_app":
// "VirtualPrinter_Proxy","upload_id":...}, compact, sized once: the base64
// is written straight into its place.
std::string buildUploadBody(std::string_view printerCode, const CapturedJob& data, std::string_view uploadId);

}  // namespace rh::cloud
