#include "codec/large_json.hpp"

#include <cstring>

#include "codec/base64.hpp"

namespace rh::json {
namespace {

// String literals longer than this that hold only printable ASCII and no
// escapes but \r, \n and \/ (so that the reader would give back their text
// as it stands, those escapes aside) are cut out.
constexpr std::size_t kLargeLiteral = 64 * 1024;
constexpr std::string_view kPlaceholder = "rh-literal-";

// Whether none of kBlocks * 16 bytes needs a look: no quote, no backslash,
// no control byte, nothing outside ASCII. The scan runs over every byte of a
// job, so it goes by vectors (plain SSE2 on x86-64).
using Block = unsigned char __attribute__((vector_size(16)));
using Halves = unsigned long long __attribute__((vector_size(16)));
template <int kBlocks>
bool blocksArePlain(const char* p) {
  Block special{};
  for (int k = 0; k < kBlocks; ++k) {
    Block v;
    std::memcpy(&v, p + k * sizeof v, sizeof v);
    special |= reinterpret_cast<Block>((v == '"') | (v == '\\') | (v < 0x20) | (v > 0x7F));
  }
  const Halves h = reinterpret_cast<Halves>(special);
  return (h[0] | h[1]) == 0;
}

struct Span {
  std::size_t begin, end;
  bool escaped;
};

std::vector<Span> largeLiterals(std::string_view body) {
  std::vector<Span> found;
  if (body.size() < kLargeLiteral) return found;
  const std::size_t n = body.size();
  std::size_t i = 0;
  while ((i = body.find('"', i)) != std::string_view::npos) {
    const std::size_t begin = i + 1;
    bool plain = true, escaped = false;
    // The closing quote is the first one not escaped.
    std::size_t j = begin, end = std::string_view::npos;
    while (j < n) {
      if (j + 4 * sizeof(Block) <= n && blocksArePlain<4>(body.data() + j)) {
        j += 4 * sizeof(Block);
        continue;
      }
      if (j + sizeof(Block) <= n && blocksArePlain<1>(body.data() + j)) {
        j += sizeof(Block);
        continue;
      }
      const auto c = static_cast<unsigned char>(body[j]);
      if (c == '"') {
        end = j;
        break;
      }
      if (c == '\\') {
        escaped = true;
        if (j + 1 < n && body[j + 1] != 'r' && body[j + 1] != 'n' && body[j + 1] != '/') plain = false;
        j += 2;
        continue;
      }
      if (c < 0x20 || c > 0x7F) plain = false;
      ++j;
    }
    if (end == std::string_view::npos) break;  // unterminated: the reader reports it
    // Keys stay in the value: members are found by their names.
    std::size_t next = end + 1;
    while (next < n && (body[next] == ' ' || body[next] == '\t' || body[next] == '\n' || body[next] == '\r')) ++next;
    const bool key = next < n && body[next] == ':';
    if (plain && !key && end - begin >= kLargeLiteral) found.push_back({begin, end, escaped});
    i = end + 1;
  }
  return found;
}

}  // namespace

Result<LargeDocument> LargeDocument::read(std::string& body) {
  LargeDocument doc(body);
  const std::vector<Span> spans = largeLiterals(body);
  // A placeholder value starts with a NUL, which a body can only spell as
  // this escape, and only outside the literals cut out (they hold no \u):
  // without it, no other value can pass for a placeholder.
  bool readSkeleton = !spans.empty();
  if (readSkeleton) {
    std::string skeleton;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= spans.size(); ++i) {
      const std::size_t to = i < spans.size() ? spans[i].begin : body.size();
      const std::string_view piece = std::string_view(body).substr(from, to - from);
      if (piece.find("\\u0000") != std::string_view::npos) {
        readSkeleton = false;
        break;
      }
      skeleton += piece;
      if (i == spans.size()) break;
      skeleton += "\\u0000";
      skeleton += kPlaceholder;
      skeleton += std::to_string(i);
      from = spans[i].end;
    }
    if (readSkeleton) {
      if (auto value = decode(skeleton)) {
        doc.doc_ = std::move(*value);
        for (const Span& s : spans) doc.literals_.push_back({s.begin, s.end, s.escaped});
        return doc;
      }
    }
  }
  // Without large literals, or to word an error exactly as for the body
  // itself, the body is read as it stands.
  auto value = decode(body);
  if (!value) return fail(value.error());
  doc.doc_ = std::move(*value);
  return doc;
}

const LargeDocument::Literal* LargeDocument::literalOf(const std::string& value) const {
  const std::size_t prefix = 1 + kPlaceholder.size();
  if (literals_.empty() || value.size() <= prefix || value.size() > prefix + 9 || value[0] != '\0' ||
      value.compare(1, kPlaceholder.size(), kPlaceholder) != 0 ||
      value.find_first_not_of("0123456789", prefix) != std::string::npos) {
    return nullptr;
  }
  const std::size_t index = std::stoul(value.substr(prefix));
  return index < literals_.size() ? &literals_[index] : nullptr;
}

// Base64 text drops its line breaks (the decoder skips them anyway); any
// other text keeps them.
std::string_view LargeDocument::unescapeInPlace(Literal& lit, bool base64Text) {
  std::string& body = *body_;
  if (lit.escaped) {
    std::size_t w = lit.begin;
    for (std::size_t r = lit.begin; r < lit.end; ++r) {
      if (body[r] != '\\') {
        body[w++] = body[r];
        continue;
      }
      const char e = body[++r];
      if (e == '/')
        body[w++] = '/';
      else if (!base64Text)
        body[w++] = e == 'r' ? '\r' : '\n';
    }
    // Unescaped for good: a second read must not unescape again.
    lit.end = w;
    lit.escaped = false;
  }
  return std::string_view(body).substr(lit.begin, lit.end - lit.begin);
}

std::string LargeDocument::text(const std::string& value) {
  const Literal* found = literalOf(value);
  if (!found) return value;
  auto& lit = const_cast<Literal&>(*found);
  if (lit.spent) return std::string();
  return std::string(unescapeInPlace(lit, false));
}

std::optional<std::string_view> LargeDocument::decodeBase64(std::string& value) {
  if (const Literal* found = literalOf(value)) {
    auto& lit = const_cast<Literal&>(*found);
    if (lit.spent) return std::nullopt;
    const std::string_view b64 = unescapeInPlace(lit, true);
    char* at = body_->data() + lit.begin;
    lit.spent = true;
    const auto size = base64::decodeStrictInPlace(at, b64.size());
    if (!size) return std::nullopt;
    return std::string_view(at, *size);
  }
  const auto size = base64::decodeStrictInPlace(value.data(), value.size());
  if (!size) return std::nullopt;
  value.resize(*size);
  return std::string_view(value);
}

}  // namespace rh::json
