/*
 * Tests isIPAddress. It accepts the whole text only as four dot-separated groups of one to three
 * digits, optionally followed by a colon and one or more digits. Octet and port values are never
 * range-checked.
 */
#include "codec/ip_address.hpp"

#include <gtest/gtest.h>

namespace rh {
namespace {

// "999" octets, port 70000 and leading zeros pass; four-digit groups, empty groups, a bare colon,
// whitespace, names, IPv6 and suffixes fail.
TEST(IsIPAddress, WholeTextMustBeFourDigitGroupsWithOptionalPort) {
  struct Case {
    std::string_view text;
    bool address;
  };
  // clang-format off
  const Case cases[] = {
      {"192.168.1.50", true},     {"192.168.1.50:9101", true}, {"999.999.999.999", true},
      {"10.0.0.5:70000", true},   {"0.0.0.0", true},           {"1.2.3.4:0123456789", true},
      {"", false},                {"1.2.3", false},            {"1.2.3.4.5", false},
      {"1234.1.1.1", false},      {"1.1.1.1234", false},       {"1..1.1", false},
      {"1.2.3.4:", false},        {"1.2.3.4:91a", false},      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},        {"1.2.3.4\n", false},        {"printer.local:9100", false},
      {"::1", false},             {"[::1]:9100", false},       {"1.2.3.4:9100:1", false},
      {"\xd9\xa1.2.3.4", false},  {"1.2.3.4/24", false},       {"a.b.c.d", false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(isIPAddress(c.text), c.address) << '"' << c.text << '"';
  // The explicit length keeps the trailing NUL in the view, and that extra byte makes the text
  // fail.
  EXPECT_FALSE(isIPAddress(std::string_view("1.2.3.4\0", 8)));
}

}  // namespace
}  // namespace rh
