#include "endpoints/endpoints.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/base64.hpp"
#include "codec/ip_address.hpp"
#include "codec/timestamp.hpp"
#include "printing/network_print.hpp"
#include "printing/spooler.hpp"

namespace rh::endpoints {

namespace {

using http::bhttp::status;

// Large jobs: the JSON reader copies every string it reads, more than once.
// String literals longer than this that hold only printable ASCII and no
// escapes but \r, \n and \/ (so that the reader would give back their text
// as it stands, those escapes aside) are cut out of the body before it is
// read and put back as short placeholders; the job's base64 is then decoded
// where it lies in the body. Read that way, a job is held at most about twice.
constexpr std::size_t kLargeLiteral = 64 * 1024;
constexpr std::string_view kPlaceholder = "rh-literal-";

struct Literal {
  std::size_t begin, end;  // the text between the quotes
  bool escaped;            // holds a backslash escape
};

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

std::vector<Literal> largeLiterals(std::string_view body) {
  std::vector<Literal> found;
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
    if (plain && end - begin >= kLargeLiteral) found.push_back({begin, end, escaped});
    i = end + 1;
  }
  return found;
}

// Which cut-out literal a value read from the skeleton stands for, if any.
const Literal* placeholderOf(const std::string& value, const std::vector<Literal>& literals) {
  const std::size_t prefix = 1 + kPlaceholder.size();
  if (literals.empty() || value.size() <= prefix || value.size() > prefix + 9 || value[0] != '\0' ||
      value.compare(1, kPlaceholder.size(), kPlaceholder) != 0 ||
      value.find_first_not_of("0123456789", prefix) != std::string::npos) {
    return nullptr;
  }
  const std::size_t index = std::stoul(value.substr(prefix));
  return index < literals.size() ? &literals[index] : nullptr;
}

// Unescapes a cut-out literal inside the body itself and returns its text.
// Base64 text drops its line breaks (the decoder skips them anyway); any
// other text keeps them.
std::string_view unescapeInPlace(std::string& body, const Literal& lit, bool base64Text) {
  if (!lit.escaped) return std::string_view(body).substr(lit.begin, lit.end - lit.begin);
  std::size_t w = lit.begin;
  for (std::size_t r = lit.begin; r < lit.end; ++r) {
    if (body[r] != '\\') {
      body[w++] = body[r];
      continue;
    }
    const char e = body[++r];
    if (e == '/') body[w++] = '/';
    else if (!base64Text) body[w++] = e == 'r' ? '\r' : '\n';
  }
  return std::string_view(body).substr(lit.begin, w - lit.begin);
}

// Reads the body as the request record and decodes the job. Returns the
// status and text to answer with on failure.
struct Job {
  std::string printer;
  std::string data;        // the job's text when it was read as a value
  std::string_view bytes;  // the decoded job, inside `data` or the request body
};
std::optional<std::pair<status, std::string>> readJob(Request& req, Job& job) {
  std::string& body = req.body();
  std::vector<Literal> literals = largeLiterals(body);
  json::Map value;
  std::string err;
  // A placeholder value starts with a NUL, which a body can only spell as
  // this escape, and only outside the literals cut out (they hold no \u):
  // without it, no other value can pass for a placeholder.
  bool readSkeleton = !literals.empty();
  if (readSkeleton) {
    std::string skeleton;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= literals.size(); ++i) {
      const std::size_t to = i < literals.size() ? literals[i].begin : body.size();
      const std::string_view piece = std::string_view(body).substr(from, to - from);
      if (piece.find("\\u0000") != std::string_view::npos) readSkeleton = false;
      skeleton += piece;
      if (i == literals.size()) break;
      skeleton += "\\u0000";
      skeleton += kPlaceholder;
      skeleton += std::to_string(i);
      from = literals[i].end;
    }
    if (readSkeleton) err = json::decodeFirst(skeleton, value);
  }
  // Without large literals, or to word an error exactly as for the body
  // itself, the body is read as it stands.
  if (!readSkeleton || !err.empty()) {
    literals.clear();
    err = json::decodeFirst(body, value);
  }
  if (!err.empty()) return std::pair{status::bad_request, err};

  json::FieldReader reader(value);
  if (!reader.ok()) return std::pair{status::bad_request, reader.error()};
  std::string text;
  reader.take("raw_data", text);
  reader.read("printer_name", job.printer);
  if (!reader.ok()) return std::pair{status::bad_request, reader.error()};
  value = json::Map();

  if (const Literal* lit = placeholderOf(job.printer, literals)) job.printer = unescapeInPlace(body, *lit, false);
  // The job is decoded over its own text: it is never held twice.
  std::optional<std::size_t> size;
  if (const Literal* lit = placeholderOf(text, literals)) {
    const std::string_view b64 = unescapeInPlace(body, *lit, true);
    char* at = body.data() + lit->begin;
    size = base64::decodeStrictInPlace(at, b64.size());
    if (size) job.bytes = std::string_view(at, *size);
  } else {
    job.data = std::move(text);
    size = base64::decodeStrictInPlace(job.data.data(), job.data.size());
    if (size) job.bytes = std::string_view(job.data).substr(0, *size);
  }
  if (!size) return std::pair{status::bad_request, std::string("Invalid Base64")};
  return std::nullopt;
}

}  // namespace

bool refusePrintWhilePaused(AgentContext& ctx, const Request&, Response& res) {
  if (!ctx.app.paused()) return false;
  http::answerError(res, status::service_unavailable, "Service is Paused");
  return true;
}

void directPrint(AgentContext& ctx, Request& req, Response& res) {
  // Refused before the body is read as a rule (see the route); this covers
  // requests without a body.
  if (refusePrintWhilePaused(ctx, req, res)) return;

  Job job;
  if (auto failure = readJob(req, job)) return http::answerError(res, failure->first, failure->second);

  if (isIPAddress(job.printer)) {
    if (auto err = printNetwork(job.printer, job.bytes)) {
      return http::answerError(res, status::internal_server_error, "Network Print Error: " + *err);
    }
  } else if (auto err = printRaw(job.printer, job.bytes)) {
    return http::answerError(res, status::internal_server_error, *err);
  }

  ctx.app.recordPrint(nowLocal());
  http::answerText(res, "Printed");
}

}  // namespace rh::endpoints
