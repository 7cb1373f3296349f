/*
 * Writes nlohmann values as wire JSON with its own string escaping and number text, and reads text
 * into a Document through a SAX builder. decode() parses once; only if the reader rejects a number
 * too large for a double does withoutOverflows() zero those tokens and note their ordinals, so
 * that a second parse lets DomBuilder put signed infinities back in their places. While building,
 * DomBuilder notes for each object which of several keys equal without regard to case came last,
 * and stores that in the Document. FieldReader then finds members by exact key, then by that last
 * variant, then by any case-insensitive match, keeping only the first error.
 */
#include "codec/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace rh::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i, unsigned& code) {
  // The lead byte fixes the length and carries the top payload bits. Stray continuation bytes
  // (0x80..0xBF), 0xC0, 0xC1 and 0xF5..0xFF all fall to the final else and give 0.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  unsigned min;
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    code = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    code = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    code = b0 & 0x07;
    min = 0x10000;
  } else
    return 0;
  // A sequence cut off by the end of the text is invalid, so each byte of a truncated tail becomes
  // its own U+FFFD in appendString.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // For E2 80 A8: 0x2, then 0x2<<6|0x00 = 0x80, then 0x80<<6|0x28 = 0x2028.
    code = (code << 6) | (b & 0x3F);
  }
  // min rejects overlong forms, for example E0 80 80, which decodes to 0, below 0x800. F4 90 80 80
  // decodes to 0x110000 and fails the upper bound.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

// Declared ahead because encodeObject and encodeValue call each other; J is either Map or Record.
template <typename J>
void encodeValue(std::string& out, const J& v);

template <typename J>
void encodeObject(std::string& out, const J& v) {
  out += '{';
  bool first = true;
  // Members come out in the object's own order: sorted by key for Map, insertion order for Record.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    appendString(out, it.key());
    out += ':';
    encodeValue(out, it.value());
  }
  out += '}';
}

template <typename J>
void encodeValue(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    // formatDouble writes "null" for a non-finite value, so an infinity kept by decode() is
    // encoded as null.
    case nlohmann::json::value_t::number_float: out += formatDouble(v.template get<double>()); break;
    case nlohmann::json::value_t::string: appendString(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        encodeValue(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: encodeObject(out, v); break;
    default: out += "null"; break;  // binary and discarded values never reach the wire
  }
}

template <typename J>
void encodeIndentedValue(std::string& out, const J& v, int depth) {
  const auto pad = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  // Empty containers fall through to encodeValue and come out as {} or [] on one line.
  if (v.is_object() && !v.empty()) {
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      pad(depth + 1);
      appendString(out, it.key());
      out += ": ";
      encodeIndentedValue(out, it.value(), depth + 1);
    }
    out += '\n';
    pad(depth);
    out += '}';
  } else if (v.is_array() && !v.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",\n";
      first = false;
      pad(depth + 1);
      encodeIndentedValue(out, e, depth + 1);
    }
    out += '\n';
    pad(depth);
    out += ']';
  } else {
    encodeValue(out, v);
  }
}

// Deeply nested input would exhaust the stack of the recursive encoder.
constexpr std::size_t kMaxDepth = 1000;

// Only A-Z are lowered; every other byte, UTF-8 included, stays as it is. This is the key of
// Frame::folded and of the Document's variant table.
std::string foldAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A number token whose value a double cannot hold, by its place among all
// number tokens of the text.
struct Overflow {
  // Counted from 0 over all number tokens in text order, the same order in which the builder
  // receives number events.
  std::size_t ordinal;
  bool negative;
};

}  // namespace

// Builds the DOM from parser events, with a nesting limit. Strings are moved
// out of the parser rather than copied: a print job's base64 text can run to
// tens of megabytes.
class DomBuilder {
 public:
  // root_ aliases doc.value, so the top-level value is written straight into the document.
  DomBuilder(Document& doc, const std::vector<Overflow>& overflows)
      : doc_(doc), root_(doc.value), overflows_(overflows) {}
  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(Map::number_integer_t v) { return number(v); }
  bool number_unsigned(Map::number_unsigned_t v) { return number(v); }
  bool number_float(Map::number_float_t v, const std::string&) { return number(v); }
  bool string(std::string& v) { return put(std::move(v)) != nullptr; }
  bool binary(Map::binary_t& v) { return put(Map::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return enter(Map::object()); }
  // With keys "Name" then "name", the first adds "name" -> ("Name", false); the second finds a
  // different spelling, sets ("name", true) and marks the frame. A key repeated with the same
  // spelling changes nothing here.
  bool key(std::string& k) {
    Frame& f = frames_.back();
    // Keys equal without regard to case are rare; the record readers need
    // to know which came last.
    auto [it, fresh] = f.folded.try_emplace(foldAscii(k), k, false);
    if (!fresh && it->second.first != k) {
      it->second = {k, true};
      f.variants = true;
    }
    // A repeated key keeps its last value.
    slot_ = &f.node->get_ref<Map::object_t&>()[std::move(k)];
    return true;
  }
  // Only objects that saw differing spellings are stored, keyed by the address of their member
  // container, and only the folded keys whose flag is set; lastVariant looks them up the same way.
  bool end_object() {
    Frame& f = frames_.back();
    if (f.variants) {
      auto& winners = doc_.variants_[&f.node->get_ref<const Map::object_t&>()];
      for (auto& [folded, last] : f.folded)
        if (last.second) winners.emplace(folded, std::move(last.first));
    }
    return leave();
  }
  bool start_array(std::size_t) { return enter(Map::array()); }
  bool end_array() { return leave(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    // Rethrowing hands nlohmann's own exception, with its id, to the catch blocks in parseInto.
    throw ex;
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  struct Frame {
    Map* node;
    // key in lower case -> (the last such key, whether it had variants)
    std::unordered_map<std::string, std::pair<std::string, bool>> folded;
    bool variants = false;
  };

  template <typename N>
  bool number(N v) {
    // When this event's ordinal matches the next recorded overflow, the zero the reader saw is
    // replaced by a signed infinity. withoutOverflows records overflows in ascending ordinal
    // order, so one cursor, next_, is enough.
    const std::size_t ordinal = numbers_++;
    if (next_ < overflows_.size() && overflows_[next_].ordinal == ordinal) {
      const bool negative = overflows_[next_++].negative;
      return put(negative ? -HUGE_VAL : HUGE_VAL) != nullptr;
    }
    return put(v) != nullptr;
  }

  template <typename V>
  Map* put(V&& v) {
    // With no open container, this value is the top-level one.
    if (frames_.empty()) {
      root_ = Map(std::forward<V>(v));
      return &root_;
    }
    // Frame nodes and slot_ point into their parent containers. They stay valid because a
    // container's frame is popped before any sibling is added to its parent, and inserting into
    // Map's sorted object moves no other member.
    Map& top = *frames_.back().node;
    if (top.is_array()) {
      auto& arr = top.get_ref<Map::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *slot_ = Map(std::forward<V>(v));
    return slot_;
  }
  bool enter(Map container) {
    // Returning false makes the reader stop without an exception; parseInto then reports the depth
    // through tooDeep().
    if (frames_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    frames_.push_back(Frame{put(std::move(container)), {}, false});
    return true;
  }
  bool leave() {
    frames_.pop_back();
    return true;
  }

  Document& doc_;
  Map& root_;
  const std::vector<Overflow>& overflows_;
  // next_ indexes overflows_; numbers_ counts every number event seen so far.
  std::size_t next_ = 0, numbers_ = 0;
  std::vector<Frame> frames_;
  Map* slot_ = nullptr;
  bool tooDeep_ = false;
};

namespace {

// The reader refuses a number no double can hold. Such numbers are found
// here and written over with a zero of the same length, so that positions
// in any later error text stay those of the original text; their places
// among the number tokens tell the builder what they stood for.
std::string withoutOverflows(std::string_view text, std::vector<Overflow>& found) {
  std::string out(text);
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < out.size();) {
    const char c = out[i];
    // Quoted text is skipped, backslash escapes included, so digits inside strings are neither
    // counted nor changed.
    if (c == '"') {
      for (++i; i < out.size() && out[i] != '"'; ++i)
        if (out[i] == '\\') ++i;
      ++i;
      continue;
    }
    // Any other byte, including the letters of true, false and null, starts no token.
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < out.size() && (out[i] == '-' || out[i] == '+' || out[i] == '.' || out[i] == 'e' || out[i] == 'E' ||
                              (out[i] >= '0' && out[i] <= '9')))
      ++i;
    const std::string token = out.substr(begin, i - begin);
    const double v = std::strtod(token.c_str(), nullptr);
    // Every such token is at least five characters long ("1e309").
    if (!std::isfinite(v) && token.size() >= 4) {
      const bool negative = token[0] == '-';
      std::string zero = negative ? "-0." : "0.";
      zero.append(token.size() - zero.size(), '0');
      out.replace(begin, token.size(), zero);
      found.push_back({ordinal, negative});
    }
    ++ordinal;
  }
  return out;
}

// A message that has no leading bracketed id is returned unchanged.
std::string stripExceptionId(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// ASCII letters compare without regard to case; every other byte must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned code = 0;
    const std::size_t len = utf8SequenceLength(s, i, code);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (len == 1) {
      const char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendEscape(out, static_cast<unsigned char>(c)); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20)
            appendEscape(out, static_cast<unsigned char>(c));
          else
            out += c;
      }
    } else if (code == 0x2028 || code == 0x2029) {
      appendEscape(out, code);
    } else {
      // A valid multi-byte sequence other than U+2028/U+2029 is copied byte for byte.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string encode(const Map& v) {
  std::string out;
  encodeValue(out, v);
  return out;
}

std::string encode(const Record& v) {
  std::string out;
  encodeValue(out, v);
  return out;
}

std::string encodeIndented(const Record& v) {
  std::string out;
  encodeIndentedValue(out, v, 0);
  return out;
}

std::string formatDouble(double d) {
  if (!std::isfinite(d)) return "null";  // JSON has no such numbers
  char buf[64];
  const double a = std::fabs(d);
  // Fixed notation is used from 1e-6 up to below 1e21, scientific outside that range. to_chars
  // with a format but no precision gives the shortest text that reads back the same value, so 1e21
  // gives "1e+21" and 5.0 gives "5".
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", as JavaScript writes it.
    const auto n = s.size();
    // The n >= 4 test keeps the indexes inside the text; only a single leading zero of a negative
    // exponent is dropped.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

const std::string* Document::lastVariant(const Map& object, std::string_view key) const {
  // Returns null for non-objects and for objects that had no variant spellings.
  if (variants_.empty() || !object.is_object()) return nullptr;
  const auto obj = variants_.find(&object.get_ref<const Map::object_t&>());
  if (obj == variants_.end()) return nullptr;
  const auto it = obj->second.find(foldAscii(key));
  return it == obj->second.end() ? nullptr : &it->second;
}

namespace {

Error parseInto(std::string_view text, Document& doc, const std::vector<Overflow>& overflows, bool& overflowed) {
  overflowed = false;
  DomBuilder sax(doc, overflows);
  try {
    // strict=false lets the reader stop after the first value, so trailing text is ignored.
    Map::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::out_of_range& e) {
    overflowed = e.id == 406;  // "number overflow parsing"
    return stripExceptionId(e.what());
  } catch (const nlohmann::json::exception& e) {
    return stripExceptionId(e.what());
  }
  // A parse stopped by the depth limit throws nothing and would otherwise look like a success.
  if (sax.tooDeep()) return std::string("exceeded max depth");
  return std::nullopt;
}

}  // namespace

// Ordinary text is parsed once. Only a failure on number overflow leads to the text being
// rewritten and parsed a second time into a fresh Document, which drops the partial tree and
// variants of the first pass. If the second pass fails too, its error is returned.
Result<Document> decode(std::string_view text) {
  Document doc;
  bool overflowed = false;
  Error err = parseInto(text, doc, {}, overflowed);
  if (err && overflowed) {
    std::vector<Overflow> overflows;
    const std::string tamed = withoutOverflows(text, overflows);
    doc = Document();
    err = parseInto(tamed, doc, overflows, overflowed);
  }
  if (err) return fail(std::move(*err));
  return doc;
}

Result<Map> decodeFirst(std::string_view text) {
  // Only the value is kept; the record of which key variant came last is dropped with the
  // Document.
  auto doc = decode(text);
  if (!doc) return fail(doc.error());
  return std::move(doc->value);
}

// A null value gives a reader with no object and no error, so every read leaves its field
// untouched.
FieldReader::FieldReader(const Map& value, const Document* doc) : doc_(doc) {
  if (value.is_object())
    obj_ = &value;
  else if (!value.is_null())
    error_ = "json: cannot unmarshal " + std::string(value.type_name()) + " into an object";
}

FieldReader::FieldReader(const Map& value) : FieldReader(value, nullptr) {}
FieldReader::FieldReader(const Document& doc) : FieldReader(doc.value, &doc) {}
// take() may move strings out only through this constructor, and only when the value is an object.
FieldReader::FieldReader(Document& doc) : FieldReader(doc.value, &doc) { mutable_ = obj_ != nullptr; }

// For {"NAME":1,"Name":2} read from text, asking for "name" finds no exact match, and lastVariant
// gives "Name". Over a bare Map the scan returns the first match in byte order, "NAME".
const Map* FieldReader::find(std::string_view key) const {
  if (!obj_) return nullptr;
  if (auto it = obj_->find(key); it != obj_->end()) return &*it;
  if (doc_) {
    // The recorded key is one of this object's own keys, so the find succeeds.
    if (const std::string* last = doc_->lastVariant(*obj_, key)) return &obj_->find(*last).value();
  }
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (equalFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Only the first error is kept; later mismatches are ignored.
void FieldReader::fail(std::string_view key, const Map& v, std::string_view want) {
  if (error_) return;
  error_ = "json: cannot unmarshal " + std::string(v.type_name()) + " into field \"" + std::string(key) +
           "\" of type " + std::string(want);
}

void FieldReader::read(std::string_view key, std::string& out) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (v->is_string())
    out = v->get<std::string>();
  else
    fail(key, *v, "string");
}

void FieldReader::take(std::string_view key, std::string& out) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) return fail(key, *v, "string");
  // The const_cast relies on mutable_, which only the non-const Document constructor sets; the
  // member is left moved-from.
  if (mutable_)
    out = std::move(const_cast<Map*>(v)->get_ref<std::string&>());
  else
    out = v->get<std::string>();
}

void FieldReader::read(std::string_view key, bool& out) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (v->is_boolean())
    out = v->get<bool>();
  else
    fail(key, *v, "bool");
}

void FieldReader::read(std::string_view key, std::int64_t& out) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  // is_number_integer is also true for unsigned values, hence the second test. Floats, infinities
  // included, fail, and so does 9223372036854775808, which is stored unsigned above INT64_MAX.
  if (v->is_number_integer() && !v->is_number_unsigned())
    out = v->get<std::int64_t>();
  else if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  else
    fail(key, *v, "int64");
}

void FieldReader::read(std::string_view key, std::map<std::string, std::string>& out) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) return fail(key, *v, "map[string]string");
  // A null member adds an empty entry. A non-string member records an error under the outer key
  // and the loop goes on.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_string())
      out[it.key()] = it.value().get<std::string>();
    else if (it.value().is_null())
      out[it.key()];
    else
      fail(key, it.value(), "string");
  }
}

void FieldReader::readObject(std::string_view key, const std::function<void(FieldReader&)>& fn) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) return fail(key, *v, "object");
  // The inner reader shares doc_, so variant lookup works in nested objects too. It is never
  // mutable, so take() inside it copies.
  FieldReader inner(*v, doc_);
  fn(inner);
  if (!error_) error_ = inner.error_;
}

// Errors come in order: decoding, then a top-level value that is not an object, then the fields. A
// null body gives no error and reads no field.
Error decodeRecord(std::string_view body, const std::function<void(FieldReader&)>& fields) {
  auto doc = decode(body);
  if (!doc) return doc.error();
  FieldReader reader(*doc);
  if (!reader.ok()) return reader.error();
  fields(reader);
  return reader.error();
}

}  // namespace rh::json
