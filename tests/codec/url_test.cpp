/*
 * Checks query escaping, which writes a space as + and percent-encodes reserved and UTF-8 bytes.
 * It also checks query lookup, which returns the first match, empty for a bare key, and nothing
 * for a missing key or a broken escape.
 */
#include <gtest/gtest.h>

#include "codec/url.hpp"

namespace rh::url {
namespace {

TEST(Url, QueryEscapeRoundTrips) {
  EXPECT_EQ(queryEscape("AB 12&x=y/é"), "AB+12%26x%3Dy%2F%C3%A9");
  EXPECT_EQ(queryValue("printer_code=" + queryEscape("a b&c"), "printer_code"), "a b&c");
}

TEST(Url, QueryValueTakesTheFirstOne) {
  EXPECT_EQ(queryValue("a=1&b=2&a=3", "a"), "1");
  EXPECT_EQ(queryValue("a=1&b", "b"), "");
  EXPECT_EQ(queryValue("a=1", "c"), std::nullopt);
  EXPECT_EQ(percentDecode("%zz", false), std::nullopt);
  EXPECT_EQ(percentDecode("%4", false), std::nullopt);
  // With false a + stays a literal plus; only %20 turns into a space.
  EXPECT_EQ(percentDecode("a+b%20c", false), "a+b c");
}

}  // namespace
}  // namespace rh::url
