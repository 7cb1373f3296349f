// The JSON body reader: what it accepts writes out as text that reads back
// to the same text, and reading members of every kind never breaks.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "codec/json.hpp"
#include "fuzz_check.hpp"

namespace {

void readMembers(rh::json::FieldReader& r) {
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::map<std::string, std::string> m;
  for (std::string_view key : {"printer", "data", "job_id", "Enabled", "options"}) {
    r.read(key, s);
    r.read(key, b);
    r.read(key, i);
    r.read(key, m);
  }
  r.take("data", s);
  r.readObject("options", [](rh::json::FieldReader& inner) { readMembers(inner); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace json = rh::json;

  auto doc = json::decode(text);
  auto first = json::decodeFirst(text);
  FUZZ_CHECK(static_cast<bool>(doc) == static_cast<bool>(first));
  if (!doc) {
    FUZZ_CHECK(!doc.error().empty());
    return 0;
  }
  {
    json::FieldReader reader(static_cast<const json::Document&>(*doc));
    readMembers(reader);
  }
  {
    json::FieldReader reader(*doc);
    readMembers(reader);
  }
  (void)json::decodeRecord(text, [](json::FieldReader& r) { readMembers(r); });

  // Output is valid JSON, and stable from its first reading on (a negative
  // zero is written "-0", which reads back as the integer 0).
  const std::string once = json::encode(*first);
  auto again = json::decodeFirst(once);
  FUZZ_CHECK(static_cast<bool>(again));
  const std::string twice = json::encode(*again);
  auto third = json::decodeFirst(twice);
  FUZZ_CHECK(static_cast<bool>(third) && json::encode(*third) == twice);
  (void)json::encodeIndented(json::Record(*first));
  return 0;
}
