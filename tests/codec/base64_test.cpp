#include <gtest/gtest.h>

#include "codec/base64.hpp"

namespace rh::base64 {
namespace {

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t len = 0; len <= all.size(); len += 1) {
    const auto in = all.substr(0, len);
    auto out = decodeStrict(encode(in));
    ASSERT_TRUE(out) << len;
    EXPECT_EQ(*out, in);
  }
  EXPECT_EQ(encode("hello"), "aGVsbG8=");
}

TEST(Base64, StrictRules) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::string()},
      {"aGVsbG8=", std::string("hello")},
      {"aGVs\r\nbG8=\n", std::string("hello")},
      {"a\nG\rVsbG8=", std::string("hello")},
      {"aGVsbG8", std::nullopt},         // missing padding
      {"abc", std::nullopt},
      {"aGVsbG8= ", std::nullopt},       // a space is not skipped
      {"aGVsbG8=QQ==", std::nullopt},    // data after the padding
      {"aGVs bG8=", std::nullopt},
      {"aGVsbG8-", std::nullopt},        // URL alphabet
      {"a===", std::nullopt},
      {"ab=c", std::nullopt},
      {"====", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeStrict(c.text), c.want) << c.text;
}

TEST(Base64, LenientKeepsCompleteGroupsBeforeTheFirstFault) {
  EXPECT_EQ(decodeLenient("QUJDREVG!!!!R0hJ"), "ABCDEF");
  EXPECT_EQ(decodeLenient("QUJD\nREVG"), "ABCDEF");
  EXPECT_EQ(decodeLenient("QUJDRE"), "ABC");
  EXPECT_EQ(decodeLenient("*"), "");
}

}  // namespace
}  // namespace rh::base64
