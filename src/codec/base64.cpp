#include "codec/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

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

// Decodes group by group into `out`; stops at the first faulty group. Returns
// whether the whole text was valid, and the bytes written. `out` has room for
// text.size() / 4 * 3 + 3 bytes, or is text.data() itself: a group is read
// before its bytes are written, and they never pass the group's own end.
std::pair<bool, std::size_t> decodeGroups(std::string_view text, char* out) {
  char* dst = out;
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  bool ok = true;
  for (;;) {
    // Fast path: eight alphabet characters in a row give six bytes, stored
    // as one word (its last two bytes are overwritten by the next store).
    while (i + 8 <= size) {
      // Two independent halves, so the lookups do not wait on each other.
      const std::uint32_t a = kTable[src[i]], b = kTable[src[i + 1]], c = kTable[src[i + 2]], d = kTable[src[i + 3]];
      const std::uint32_t e = kTable[src[i + 4]], f = kTable[src[i + 5]], g = kTable[src[i + 6]],
                          h = kTable[src[i + 7]];
      if ((a | b | c | d | e | f | g | h) & 0xC0) break;
      const std::uint64_t hi = a << 18 | b << 12 | c << 6 | d, lo = e << 18 | f << 12 | g << 6 | h;
      std::uint64_t v = (hi << 24 | lo) << 16;  // the 48 bits at the top, first byte highest
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
      std::memcpy(dst, &v, 8);
      dst += 6;
      i += 8;
    }
    while (i + 4 <= size) {
      const std::uint8_t a = kTable[src[i]], b = kTable[src[i + 1]], c = kTable[src[i + 2]], d = kTable[src[i + 3]];
      if ((a | b | c | d) & 0xC0) break;
      const std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | d;
      dst[0] = static_cast<char>(v >> 16);
      dst[1] = static_cast<char>(v >> 8);
      dst[2] = static_cast<char>(v);
      dst += 3;
      i += 4;
    }
    if (i >= size) break;
    // Slow path: one group that holds line breaks, padding or a fault.
    std::uint8_t quad[4];
    std::size_t n = 0;
    while (n < 4 && i < size) {
      const std::uint8_t v = kTable[src[i++]];
      if (v == kSkip) continue;
      if (v == kInvalid) {
        ok = false;
        break;
      }
      quad[n++] = v;
    }
    if (!ok) break;
    if (n == 0) break;  // only line breaks were left
    if (n < 4) {        // a trailing partial group is missing its padding
      ok = false;
      break;
    }
    if (quad[0] == kPad || quad[1] == kPad || (quad[2] == kPad && quad[3] != kPad)) {
      ok = false;
      break;
    }
    if (quad[3] != kPad) {
      dst[0] = static_cast<char>(quad[0] << 2 | quad[1] >> 4);
      dst[1] = static_cast<char>((quad[1] & 0xF) << 4 | quad[2] >> 2);
      dst[2] = static_cast<char>((quad[2] & 0x3) << 6 | quad[3]);
      dst += 3;
      continue;
    }
    dst[0] = static_cast<char>(quad[0] << 2 | quad[1] >> 4);
    dst += 1;
    if (quad[2] != kPad) *dst++ = static_cast<char>((quad[1] & 0xF) << 4 | quad[2] >> 2);
    // A padded group ends the text: only line breaks may follow.
    while (i < size && kTable[src[i]] == kSkip) ++i;
    ok = i == size;
    break;
  }
  return {ok, static_cast<std::size_t>(dst - out)};
}

std::string decodeToString(std::string_view text, bool& ok) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const auto [valid, size] = decodeGroups(text, out.data());
  out.resize(size);
  ok = valid;
  return out;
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
  bool ok;
  std::string out = decodeToString(text, ok);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::size_t> decodeStrictInPlace(char* text, std::size_t size) {
  const auto [ok, written] = decodeGroups(std::string_view(text, size), text);
  if (!ok) return std::nullopt;
  return written;
}

std::string decodeLenient(std::string_view text) {
  bool ok;
  return decodeToString(text, ok);
}

void encodeTo(std::string_view bytes, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16 | std::uint32_t(p[i + 1]) << 8 | p[i + 2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  if (const std::size_t rest = n - i; rest > 0) {
    const std::uint32_t v = std::uint32_t(p[i]) << 16 | (rest == 2 ? std::uint32_t(p[i + 1]) << 8 : 0);
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

}  // namespace rh::base64
