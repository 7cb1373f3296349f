#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/large_json.hpp"

namespace rh::json {
namespace {

std::string readText(std::string body, const char* key) {
  auto doc = LargeDocument::read(body);
  EXPECT_TRUE(doc.ok()) << doc.error();
  if (!doc) return {};
  std::string value;
  FieldReader(doc->document()).take(key, value);
  return doc->text(value);
}

// What the endpoint tests do not reach: large texts that are not base64, a
// value posing as a placeholder, and errors worded as for the plain body.
TEST(LargeDocument, TextsComeBackAsTheReaderWouldGiveThem) {
  const std::string line(70000, 'x');
  EXPECT_EQ(readText(R"({"t":")" + line + R"(\r\n\/"})", "t"), line + "\r\n/");
  // A spelled-out NUL marks no placeholder: the body is read as it stands.
  const std::string spoof = R"({"a":")" + line + R"(","t":"\u0000rh-literal-0"})";
  EXPECT_EQ(readText(spoof, "t"), std::string("\0rh-literal-0", 13));
  EXPECT_EQ(readText(spoof, "a"), line);

  std::string bad = R"({"a":")" + line + R"(","b":})";
  auto doc = LargeDocument::read(bad);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error(), decode(R"({"a":")" + line + R"(","b":})").error());
}

TEST(LargeDocument, Base64IsDecodedWhereItLiesOnce) {
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  std::string body = R"({"d":")" + base64::encode(bytes) + R"("})";
  auto doc = LargeDocument::read(body);
  ASSERT_TRUE(doc.ok());
  std::string value;
  FieldReader(doc->document()).take("d", value);
  ASSERT_TRUE(doc->isLarge(value));
  const auto got = doc->decodeBase64(value);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == bytes);
  EXPECT_GE(got->data(), body.data());
  EXPECT_LT(got->data(), body.data() + body.size());
  EXPECT_EQ(doc->decodeBase64(value), std::nullopt);  // its text is gone
}

}  // namespace
}  // namespace rh::json
