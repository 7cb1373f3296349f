#pragma once
// Wire JSON: nlohmann-json parses and holds values; the byte rules are ours.
//  - compact output, keys of a json (map) object in ascending byte order,
//    keys of an ordered_json (record) object in insertion (field) order;
//  - "<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8 becomes U+FFFD.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace rh::json {

using Map = nlohmann::json;             // object members sorted by key
using Record = nlohmann::ordered_json;  // object members in field order

std::string encode(const Map& v);
std::string encode(const Record& v);

// Multi-line layout of the configuration file: two-space indent, "key": value,
// {} and [] for empty containers, no line break after the final brace.
std::string encodeIndented(const Record& v);

// Appends one JSON string literal with the escapes above.
void appendString(std::string& out, std::string_view s);

// Reads the first JSON value of `text` and ignores whatever follows it.
// Returns the reader's error text, or "" on success.
std::string decodeFirst(std::string_view text, Map& out);

// Reads the members of one decoded object into record fields. A key matches a
// field by exact name first, then without regard to ASCII letter case; null and
// missing members leave the field untouched; a member of the wrong type leaves
// the field untouched and records the first such error (reading goes on).
class FieldReader {
 public:
  // `value` is what was decoded; anything but an object or null is an error.
  explicit FieldReader(const Map& value);
  // Over a value the reader may empty: take() then moves strings out.
  explicit FieldReader(Map& value);

  const Map* find(std::string_view key) const;

  void read(std::string_view key, std::string& out);
  // As read(), but moves the text out when the reader may empty the value
  // (large payloads are not copied).
  void take(std::string_view key, std::string& out);
  void read(std::string_view key, bool& out);
  void read(std::string_view key, std::int64_t& out);
  void read(std::string_view key, std::map<std::string, std::string>& out);
  // Nested object: `fn` reads its members with a reader of its own.
  void readObject(std::string_view key, const std::function<void(FieldReader&)>& fn);

  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

 private:
  void fail(std::string_view key, const Map& v, std::string_view want);

  const Map* obj_ = nullptr;
  bool mutable_ = false;
  std::string error_;
};

// Convention for request bodies: decode one value, then read it as a record.
// Returns the error text to answer with 400, or "" on success.
std::string decodeRecord(std::string_view body, const std::function<void(FieldReader&)>& fields);

// Numbers written the way a double-precision relay writes them: integers
// without a fraction, otherwise the shortest text that reads back the same.
std::string formatDouble(double d);

}  // namespace rh::json
