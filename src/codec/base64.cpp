#include "codec/base64.hpp"

#include <array>
#include <cstdint>

namespace rh::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF, kPad = 0xFE, kSkip = 0xFD;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  t['='] = kPad;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}
constexpr auto kTable = makeTable();

// Decodes group by group; stops at the first faulty group. Returns true when
// the whole text was valid.
bool decodeGroups(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  std::uint8_t quad[4];
  std::size_t n = 0, i = 0;
  bool ended = false;  // a padded group was taken: only CR/LF may follow
  while (i < text.size()) {
    const std::uint8_t v = kTable[static_cast<unsigned char>(text[i++])];
    if (v == kSkip) continue;
    if (ended || v == kInvalid) return false;
    quad[n++] = v;
    if (n < 4) continue;
    n = 0;
    if (quad[0] == kPad || quad[1] == kPad) return false;
    if (quad[2] == kPad) {
      if (quad[3] != kPad) return false;
      out += static_cast<char>(quad[0] << 2 | quad[1] >> 4);
      ended = true;
    } else if (quad[3] == kPad) {
      out += static_cast<char>(quad[0] << 2 | quad[1] >> 4);
      out += static_cast<char>((quad[1] & 0xF) << 4 | quad[2] >> 2);
      ended = true;
    } else {
      out += static_cast<char>(quad[0] << 2 | quad[1] >> 4);
      out += static_cast<char>((quad[1] & 0xF) << 4 | quad[2] >> 2);
      out += static_cast<char>((quad[2] & 0x3) << 6 | quad[3]);
    }
  }
  return n == 0;  // a trailing partial group is missing its padding
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = p[i] << 16 | (rest == 2 ? p[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decodeStrict(std::string_view text) {
  std::string out;
  if (!decodeGroups(text, out)) return std::nullopt;
  return out;
}

std::string decodeLenient(std::string_view text) {
  std::string out;
  decodeGroups(text, out);
  return out;
}

}  // namespace rh::base64
