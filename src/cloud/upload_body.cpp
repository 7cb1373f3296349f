/*
 * Gathers a job's bytes into fixed-size pieces through spare() and commit(). It then builds the
 * JSON upload body in one allocation: the head is copied, each piece is base64-encoded straight
 * into place, and the tail is copied. Encoding piece by piece gives one continuous base64 text
 * because every full piece is a multiple of 3 bytes long.
 */
#include "cloud/upload_body.hpp"

#include <algorithm>
#include <cstring>

#include "cloud/cloud_config.hpp"
#include "codec/base64.hpp"
#include "codec/json.hpp"

namespace rh::cloud {

CapturedJob::CapturedJob(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t room = 0;
    // spare() always gives at least one byte of room, so each pass of the loop moves forward.
    char* at = spare(room);
    const std::size_t n = std::min(room, bytes.size());
    std::memcpy(at, bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

char* CapturedJob::spare(std::size_t& room) {
  if (pieces_.empty() || lastUsed_ == kPieceBytes) {
    // Not zero-filled: pages the reads never reach are never touched.
    pieces_.push_back(std::make_unique_for_overwrite<char[]>(kPieceBytes));
    lastUsed_ = 0;
  }
  room = kPieceBytes - lastUsed_;
  return pieces_.back().get() + lastUsed_;
}

void CapturedJob::commit(std::size_t n) {
  lastUsed_ += n;
  size_ += n;
}

void CapturedJob::clear() {
  pieces_.clear();
  lastUsed_ = 0;
  size_ = 0;
}

std::string newUploadId() { return generateClientID(); }  // the same 128 random bits

std::string buildUploadBody(std::string_view printerCode, const CapturedJob& data, std::string_view uploadId) {
  std::string head = "{\"printer_code\":";
  json::appendString(head, printerCode);
  head += ",\"priority\":5,\"raw_data\":\"";
  std::string tail = "\",\"source_app\":\"VirtualPrinter_Proxy\",\"upload_id\":";
  json::appendString(tail, uploadId);
  tail += '}';

  // Sized from the total, for example 4 bytes give 8 characters, and only the last, partial piece
  // can add padding.
  const std::size_t encoded = base64::encodedSize(static_cast<std::size_t>(data.size()));
  std::string body;
  body.resize(head.size() + encoded + tail.size());
  char* out = body.data();
  std::memcpy(out, head.data(), head.size());
  out += head.size();
  data.forEachPiece([&](std::string_view piece) {
    base64::encodeTo(piece, out);
    // A full piece moves out by kPieceBytes / 3 * 4 characters with no padding, so the next piece
    // continues the same text.
    out += base64::encodedSize(piece.size());
  });
  std::memcpy(out, tail.data(), tail.size());
  return body;
}

}  // namespace rh::cloud
