/*
 * Percent-encodes URL paths and query values, and decodes query strings. pathEscape and
 * queryEscape share one escaper; they differ only in the marks they keep and in writing spaces as
 * "+". queryValue splits a raw query on "&" and "=" and decodes each key and value through
 * percentDecode.
 */
#include "codec/url.hpp"

namespace rh::url {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters, digits and the `kept` marks stay; a space may become "+";
// every other byte is written %XX.
std::string escape(std::string_view s, std::string_view kept, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        (c != 0 && kept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      // These are the high and low halves of the byte as upper-case hex: "?" (0x3F) gives "%3F".
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string pathEscape(std::string_view path) { return escape(path, "-._~!$&'()*+,;=:@/", false); }

std::string queryEscape(std::string_view s) { return escape(s, "-._~", true); }

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // A "%" needs two more bytes, so "%4" at the end, or "%G1", makes the whole decode fail.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (plusAsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces from "&&" or a trailing "&" are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    // A bare key with no "=" counts as present, with an empty value.
    if (eq == std::string_view::npos) return std::string();
    // A matching pair whose key or value is malformed is skipped, so a later pair with the same
    // key can still be returned.
    if (auto v = percentDecode(pair.substr(eq + 1), true)) return v;
  }
  return std::nullopt;
}

}  // namespace rh::url
