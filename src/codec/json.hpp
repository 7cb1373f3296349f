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
#include <unordered_map>

#include "codec/error.hpp"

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

// One decoded JSON value, with what a FieldReader needs to match keys the way
// the text had them: for an object holding several keys equal without regard
// to case, which of them came last. Move-only: the key order is tied to the
// value's own objects.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  Map value;

  // The key of `object` that came last among those equal to `key` without
  // regard to ASCII case, when there were several; else null.
  const std::string* lastVariant(const Map& object, std::string_view key) const;

 private:
  friend class DomBuilder;
  // object -> (key in lower case -> the variant that came last)
  std::unordered_map<const void*, std::unordered_map<std::string, std::string>> variants_;
};

// Reads the first JSON value of `text` and ignores whatever follows it. The
// failure is the reader's error text. A number too large for a double does
// not fail the text: it is kept as an infinity, which no integer, text or
// flag member can hold.
Result<Document> decode(std::string_view text);
// The same, for a value read as a whole rather than as a record.
Result<Map> decodeFirst(std::string_view text);

// Reads the members of one decoded object into record fields. A key matches a
// field by exact name first, then without regard to ASCII letter case; of
// several keys in other case the one that came last in the text wins (over
// a bare Map, which has lost that order: the first in byte order). Null and
// missing
// members leave the field untouched; a member of the wrong type, or a number
// the field cannot hold, leaves the field untouched and records the first
// such error (reading goes on).
class FieldReader {
 public:
  // `value` is what was decoded; anything but an object or null is an error.
  explicit FieldReader(const Document& doc);
  // Over a value the reader may empty: take() then moves strings out.
  explicit FieldReader(Document& doc);
  explicit FieldReader(const Map& value);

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

  // The first error met, none while all went well.
  const Error& error() const { return error_; }
  bool ok() const { return !error_; }

 private:
  FieldReader(const Map& value, const Document* doc);
  void fail(std::string_view key, const Map& v, std::string_view want);

  const Map* obj_ = nullptr;
  const Document* doc_ = nullptr;
  bool mutable_ = false;
  Error error_;
};

// Convention for request bodies: decode one value, then read it as a record.
// The error is the text to answer with 400.
Error decodeRecord(std::string_view body, const std::function<void(FieldReader&)>& fields);

// Numbers written the way a double-precision relay writes them: integers
// without a fraction, otherwise the shortest text that reads back the same.
std::string formatDouble(double d);

}  // namespace rh::json
