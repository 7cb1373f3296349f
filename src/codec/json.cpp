#include "codec/json.hpp"

#include <charconv>
#include <cmath>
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
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  unsigned min;
  if (b0 < 0x80) { code = b0; return 1; }
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; code = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; code = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; code = b0 & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

template <typename J>
void encodeValue(std::string& out, const J& v);

template <typename J>
void encodeObject(std::string& out, const J& v) {
  out += '{';
  bool first = true;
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

// Builds the DOM from parser events, with a nesting limit. Strings are moved
// out of the parser rather than copied: a print job's base64 text can run to
// tens of megabytes.
class DomBuilder {
 public:
  explicit DomBuilder(Map& root) : root_(root) {}
  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(Map::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(Map::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(Map::number_float_t v, const std::string&) { return put(v) != nullptr; }
  bool string(std::string& v) { return put(std::move(v)) != nullptr; }
  bool binary(Map::binary_t& v) { return put(Map::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return enter(Map::object()); }
  bool key(std::string& k) {
    // A repeated key keeps its last value.
    slot_ = &stack_.back()->get_ref<Map::object_t&>()[std::move(k)];
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(Map::array()); }
  bool end_array() { return leave(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  template <typename V>
  Map* put(V&& v) {
    if (stack_.empty()) {
      root_ = Map(std::forward<V>(v));
      return &root_;
    }
    Map& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Map::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *slot_ = Map(std::forward<V>(v));
    return slot_;
  }
  bool enter(Map container) {
    if (stack_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool leave() {
    stack_.pop_back();
    return true;
  }

  Map& root_;
  std::vector<Map*> stack_;
  Map* slot_ = nullptr;
  bool tooDeep_ = false;
};

std::string stripExceptionId(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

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
        case '<': case '>': case '&': appendEscape(out, static_cast<unsigned char>(c)); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) appendEscape(out, static_cast<unsigned char>(c));
          else out += c;
      }
    } else if (code == 0x2028 || code == 0x2029) {
      appendEscape(out, code);
    } else {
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
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", as JavaScript writes it.
    const auto n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

std::string decodeFirst(std::string_view text, Map& out) {
  out = Map();
  DomBuilder sax(out);
  try {
    Map::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    out = Map();
    return stripExceptionId(e.what());
  }
  if (sax.tooDeep()) {
    out = Map();
    return "exceeded max depth";
  }
  return "";
}

FieldReader::FieldReader(Map& value) : FieldReader(static_cast<const Map&>(value)) { mutable_ = obj_ != nullptr; }

FieldReader::FieldReader(const Map& value) {
  if (value.is_object()) obj_ = &value;
  else if (!value.is_null()) error_ = "json: cannot unmarshal " + std::string(value.type_name()) + " into an object";
}

const Map* FieldReader::find(std::string_view key) const {
  if (!obj_) return nullptr;
  if (auto it = obj_->find(key); it != obj_->end()) return &*it;
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    if (equalFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

void FieldReader::fail(std::string_view key, const Map& v, std::string_view want) {
  if (!error_.empty()) return;
  error_ = "json: cannot unmarshal " + std::string(v.type_name()) + " into field \"" + std::string(key) +
           "\" of type " + std::string(want);
}

void FieldReader::read(std::string_view key, std::string& out) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (v->is_string()) out = v->get<std::string>();
  else fail(key, *v, "string");
}

void FieldReader::take(std::string_view key, std::string& out) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) return fail(key, *v, "string");
  if (mutable_) out = std::move(const_cast<Map*>(v)->get_ref<std::string&>());
  else out = v->get<std::string>();
}

void FieldReader::read(std::string_view key, bool& out) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (v->is_boolean()) out = v->get<bool>();
  else fail(key, *v, "bool");
}

void FieldReader::read(std::string_view key, std::int64_t& out) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (v->is_number_integer() && !v->is_number_unsigned()) out = v->get<std::int64_t>();
  else if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  else fail(key, *v, "int64");
}

void FieldReader::read(std::string_view key, std::map<std::string, std::string>& out) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) return fail(key, *v, "map[string]string");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
    else if (it.value().is_null()) out[it.key()];
    else fail(key, it.value(), "string");
  }
}

void FieldReader::readObject(std::string_view key, const std::function<void(FieldReader&)>& fn) {
  const Map* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) return fail(key, *v, "object");
  FieldReader inner(*v);
  fn(inner);
  if (error_.empty()) error_ = inner.error_;
}

std::string decodeRecord(std::string_view body, const std::function<void(FieldReader&)>& fields) {
  Map value;
  if (auto err = decodeFirst(body, value); !err.empty()) return err;
  FieldReader reader(value);
  if (!reader.ok()) return reader.error();
  fields(reader);
  return reader.error();
}

}  // namespace rh::json
