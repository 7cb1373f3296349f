#pragma once
// Reading request bodies whose string values run to many megabytes (print
// jobs, uploads, large poll replies) without holding them more than about
// twice. The JSON reader copies every string it reads, more than once, so
// the large ones are cut out of the body before it is read and stand in the
// value as short placeholders; their text is then taken where it lies in
// the body, base64 decoded in place.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.hpp"
#include "codec/json.hpp"

namespace rh::json {

class LargeDocument {
 public:
  // Reads the first JSON value of `body`, as decode() would. The body must
  // outlive this object; the texts taken from it are unescaped and decoded
  // inside it. Errors are worded exactly as decode() words them for the
  // body itself.
  static Result<LargeDocument> read(std::string& body);

  // The value, read from the body with the large strings left out. Read it
  // with a FieldReader over this document (take() moves texts out).
  Document& document() { return doc_; }
  // Frees the value once its members are read.
  void dropValue() { doc_ = Document(); }

  // Whether a string read from the value stands for a large literal.
  bool isLarge(const std::string& value) const { return literalOf(value) != nullptr; }

  // The text a string read from the value stands for: `value` itself, or
  // the large literal unescaped in the body.
  std::string text(const std::string& value);

  // The bytes of a base64 string read from the value (standard alphabet,
  // line breaks skipped): a large literal is decoded where it lies in the
  // body, any other text inside `value`, which then holds the bytes.
  // Nothing when the text is not valid base64. A large literal gives up its
  // text to this: it can be decoded once.
  std::optional<std::string_view> decodeBase64(std::string& value);

 private:
  struct Literal {
    std::size_t begin, end;  // the text between the quotes
    bool escaped;            // holds a backslash escape
    bool spent = false;      // decoded in place: the text is gone
  };

  explicit LargeDocument(std::string& body) : body_(&body) {}
  const Literal* literalOf(const std::string& value) const;
  std::string_view unescapeInPlace(Literal& lit, bool base64Text);

  std::string* body_;
  std::vector<Literal> literals_;
  Document doc_;
};

}  // namespace rh::json
