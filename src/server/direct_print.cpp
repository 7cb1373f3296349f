#include "server/endpoints.hpp"

#include <cstdio>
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
// String literals longer than this that hold nothing but base64 text (and the
// escapes \r, \n, \/) are cut out of the body before it is read and put back
// as short placeholders; the job's base64 is then decoded where it lies in
// the body. Read that way, a job is held at most about twice.
constexpr std::size_t kLargeLiteral = 64 * 1024;
constexpr std::string_view kPlaceholder = "rh-literal-";

struct Literal {
  std::size_t begin, end;  // the text between the quotes
};

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

std::vector<Literal> largeLiterals(std::string_view body) {
  std::vector<Literal> found;
  if (body.size() < kLargeLiteral || body.find(kPlaceholder) != std::string_view::npos) return found;
  std::size_t i = 0;
  while ((i = body.find('"', i)) != std::string_view::npos) {
    const std::size_t begin = i + 1;
    std::size_t j = begin;
    bool plain = true;
    for (; j < body.size(); ++j) {
      const char c = body[j];
      if (c == '"') break;
      if (c == '\\') {
        if (j + 1 < body.size() && body[j + 1] != 'r' && body[j + 1] != 'n' && body[j + 1] != '/') plain = false;
        ++j;
      } else if (!isBase64Char(c)) {
        plain = false;
      }
    }
    if (j >= body.size()) break;  // unterminated: the reader reports it
    if (plain && j - begin >= kLargeLiteral) found.push_back({begin, j});
    i = j + 1;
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

// Drops the \r and \n escapes and unescapes \/ inside the body itself;
// returns the resulting base64 text.
std::string_view unescapeInPlace(std::string& body, const Literal& lit) {
  std::size_t w = lit.begin;
  for (std::size_t r = lit.begin; r < lit.end; ++r) {
    if (body[r] == '\\') {
      if (body[++r] == '/') body[w++] = '/';
    } else {
      body[w++] = body[r];
    }
  }
  return std::string_view(body).substr(lit.begin, w - lit.begin);
}

// Reads the body as the request record and decodes the job. Returns the
// status and text to answer with on failure.
struct Job {
  std::string printer;
  std::optional<std::string> bytes;
};
std::optional<std::pair<status, std::string>> readJob(Request& req, Job& job) {
  std::string& body = req.body();
  const std::vector<Literal> literals = largeLiterals(body);
  json::Map value;
  std::string err;
  if (!literals.empty()) {
    std::string skeleton;
    std::size_t from = 0;
    for (std::size_t i = 0; i < literals.size(); ++i) {
      skeleton.append(body, from, literals[i].begin - from);
      skeleton += "\\u0000";
      skeleton += kPlaceholder;
      skeleton += std::to_string(i);
      from = literals[i].end;
    }
    skeleton.append(body, from);
    err = json::decodeFirst(skeleton, value);
  }
  // Without large literals, or to word an error exactly as for the body
  // itself, the body is read as it stands.
  if (literals.empty() || !err.empty()) err = json::decodeFirst(body, value);
  if (!err.empty()) return std::pair{status::bad_request, err};

  json::FieldReader reader(value);
  if (!reader.ok()) return std::pair{status::bad_request, reader.error()};
  std::string text;
  reader.take("raw_data", text);
  reader.read("printer_name", job.printer);
  if (!reader.ok()) return std::pair{status::bad_request, reader.error()};
  value = json::Map();

  if (const Literal* lit = placeholderOf(job.printer, literals)) job.printer = unescapeInPlace(body, *lit);
  if (const Literal* lit = placeholderOf(text, literals)) {
    job.bytes = base64::decodeStrict(unescapeInPlace(body, *lit));
  } else {
    job.bytes = base64::decodeStrict(text);
  }
  std::string().swap(body);
  if (!job.bytes) return std::pair{status::bad_request, std::string("Invalid Base64")};
  return std::nullopt;
}

}  // namespace

void directPrint(AgentContext& ctx, Request& req, Response& res) {
  // Method names are matched exactly, letter case included.
  if (req.method_string() == "GET") return http::answerText(res, "relayHARBOR is running");
  if (req.method_string() == "OPTIONS") return;

  // Every other method is a print request, refused while paused before the
  // body is looked at.
  if (ctx.app.paused()) return http::answerError(res, status::service_unavailable, "Service is Paused");

  Job job;
  if (auto failure = readJob(req, job)) return http::answerError(res, failure->first, failure->second);

  if (isIPAddress(job.printer)) {
    if (auto err = printNetwork(job.printer, *job.bytes)) {
      return http::answerError(res, status::internal_server_error, "Network Print Error: " + *err);
    }
  } else if (auto err = printRaw(job.printer, *job.bytes)) {
    return http::answerError(res, status::internal_server_error, *err);
  }

  ctx.app.recordPrint(nowLocal());
  http::answerText(res, "Printed");
}

}  // namespace rh::endpoints
