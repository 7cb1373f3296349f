/*
 * Serves the dashboard page and files under the agent's static root. staticFile reads the whole
 * file into memory and takes its write time in whole seconds. It answers 412 or 304 from the date
 * conditions, then sends one byte range when Range applies, and otherwise the whole file. The type
 * comes from the extension, or else from sniffing the first 512 bytes.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "codec/digits.hpp"
#include "codec/sniff.hpp"
#include "endpoints/endpoints.hpp"
#include "http/http_date.hpp"
#include "web/dashboard_page.hpp"

namespace rh::endpoints {
namespace {

namespace fs = std::filesystem;
using http::bhttp::field;
using http::bhttp::status;

// The extension is compared case-sensitively, so ".PNG" or ".Html" falls through to sniffing.
std::string contentTypeFor(const fs::path& name, std::string_view head) {
  const auto ext = name.extension().string();
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  // No known extension: look at the first bytes.
  return std::string(sniffContentType(head));
}

// One "bytes=" range against a body of `size` bytes. Returns false when the
// header asks for something we answer with the whole file instead (several
// ranges, another unit, bad syntax); `unsatisfiable` when it misses the file.
bool parseRange(std::string_view h, std::uint64_t size, std::uint64_t& first, std::uint64_t& last,
                bool& unsatisfiable) {
  // For a 1000-byte file: "bytes=-200" gives 800-999, "bytes=500-" gives 500-999, "bytes=900-2000"
  // is clipped to 900-999, and "bytes=1000-" is unsatisfiable.
  unsatisfiable = false;
  if (h.substr(0, 6) != "bytes=") return false;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return false;
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return false;
  auto num = [](std::string_view s, std::uint64_t& out) {
    const auto v = parseDigits(s);
    if (v) out = *v;
    return v.has_value();
  };
  const auto a = h.substr(0, dash), b = h.substr(dash + 1);
  if (a.empty()) {  // suffix: the last N bytes
    std::uint64_t n;
    if (!num(b, n)) return false;
    // A zero-length suffix, or any suffix of an empty file, covers no byte at all.
    if (n == 0 || size == 0) {
      unsatisfiable = true;
      return false;
    }
    first = n >= size ? 0 : size - n;
    last = size - 1;
    return true;
  }
  if (!num(a, first)) return false;
  if (b.empty()) {
    // An open range on an empty file sets last to 0, but first is at least 0 == size, so the check
    // below marks it unsatisfiable.
    last = size ? size - 1 : 0;
  } else if (!num(b, last) || last < first) {
    return false;
  }
  if (first >= size) {
    unsatisfiable = true;
    return false;
  }
  if (last >= size) last = size - 1;
  return true;
}

}  // namespace

void dashboard(Request&, Response& res) { res.body().assign(web::dashboardPage()); }

void staticFile(const AgentContext& ctx, std::string_view name, Request& req, Response& res) {
  // With no static root, the name is resolved against the process's working directory.
  const fs::path path = ctx.staticRoot.empty() ? fs::path(name) : fs::path(ctx.staticRoot) / name;
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) {
    // Only a permission error gives 403; any other status error, and anything that is not a
    // regular file (a directory, say), gives 404.
    if (ec == std::errc::permission_denied) return http::answerError(res, status::forbidden, "403 Forbidden");
    return http::answerError(res, status::not_found, "404 page not found");
  }
  std::ifstream in(path, std::ios::binary);
  // A file that exists but cannot be opened is answered as forbidden.
  if (!in) return http::answerError(res, status::forbidden, "403 Forbidden");
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  const auto mtime = fs::last_write_time(path, ec);
  // -1 stands for an unknown write time: no Last-Modified is sent and neither date condition is
  // tested.
  long long modified = -1;
  if (!ec) {
    modified =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime).time_since_epoch())
            .count();
    res.set(field::last_modified, http::httpDate(modified));
  }
  const bool getOrHead = req.method() == http::bhttp::verb::get || req.method() == http::bhttp::verb::head;
  if (modified >= 0) {
    // parseHttpDate gives -1 for a missing or unreadable header, which leaves the condition out.
    // This test applies to every method, and its 412 goes out with an empty body and no type.
    const long long unmodifiedSince = http::parseHttpDate(req[field::if_unmodified_since]);
    if (unmodifiedSince >= 0 && modified > unmodifiedSince) {
      res.erase(field::content_type);
      res.result(status::precondition_failed);
      return;
    }
  }
  // If-Modified-Since is honoured only for GET and HEAD. A file written within the same second as
  // the client's date counts as unmodified.
  if (getOrHead && modified >= 0) {
    const long long since = http::parseHttpDate(req[field::if_modified_since]);
    if (since >= 0 && modified <= since) {
      res.erase(field::content_type);
      res.result(status::not_modified);
      return;
    }
  }
  res.set(field::content_type, contentTypeFor(path.filename(), std::string_view(data).substr(0, 512)));
  res.set(field::accept_ranges, "bytes");

  // A range of an older version of the file is no use: If-Range names the
  // version the client holds (only dates here; there are no entity tags).
  const auto ifRange = req[field::if_range];
  // With no If-Range the range is honoured. Otherwise it must be a date equal to the file's time
  // to the second; any other value sends the whole file.
  const bool rangeApplies = ifRange.empty() || (modified >= 0 && http::parseHttpDate(ifRange) == modified);
  if (const auto range = req[field::range]; getOrHead && rangeApplies && !range.empty()) {
    std::uint64_t first = 0, last = 0;
    bool unsatisfiable = false;
    // A Range that fails to parse without being unsatisfiable falls through to the full 200
    // answer.
    if (parseRange(range, data.size(), first, last, unsatisfiable)) {
      res.result(status::partial_content);
      res.set(field::content_range,
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(data.size()));
      // The range is inclusive, so 800-999 takes 200 bytes.
      res.body() = data.substr(first, last - first + 1);
      return;
    }
    if (unsatisfiable) {
      res.set(field::content_range, "bytes */" + std::to_string(data.size()));
      return http::answerError(res, status::range_not_satisfiable, "invalid range: failed to overlap");
    }
  }
  res.result(status::ok);
  res.body() = std::move(data);
}

}  // namespace rh::endpoints
