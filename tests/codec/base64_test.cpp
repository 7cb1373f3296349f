#include <gtest/gtest.h>

#include <vector>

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
  // clang-format off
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
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(decodeStrict(c.text), c.want) << c.text;
}

// Decoding over the text itself must give what decoding into fresh memory
// gives: line breaks and faults at every place, on both sides of the
// eight-character fast path.
TEST(Base64, InPlaceAgreesWithCopyingDecode) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 37 + 11);
  for (std::size_t len : {0, 1, 2, 3, 5, 6, 7, 12, 13, 47, 48, 49, 200, 300}) {
    const std::string text = encode(bytes.substr(0, len));
    std::vector<std::string> variants{text};
    for (std::size_t at = 0; at <= text.size(); at += 3) {
      variants.push_back(text.substr(0, at) + "\r\n" + text.substr(at));
      variants.push_back(text.substr(0, at) + "!" + text.substr(at));
    }
    for (const auto& v : variants) {
      std::string buf = v;
      const auto size = decodeStrictInPlace(buf.data(), buf.size());
      const auto want = decodeStrict(v);
      ASSERT_EQ(size.has_value(), want.has_value()) << v;
      if (want) {
        EXPECT_EQ(buf.substr(0, *size), *want) << v;
      }
    }
    EXPECT_EQ(decodeStrict(text), bytes.substr(0, len));
  }
}

TEST(Base64, LenientKeepsCompleteGroupsBeforeTheFirstFault) {
  EXPECT_EQ(decodeLenient("QUJDREVG!!!!R0hJ"), "ABCDEF");
  EXPECT_EQ(decodeLenient("QUJD\nREVG"), "ABCDEF");
  EXPECT_EQ(decodeLenient("QUJDRE"), "ABC");
  EXPECT_EQ(decodeLenient("*"), "");
}

}  // namespace
}  // namespace rh::base64
