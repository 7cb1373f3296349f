// The small shared helpers: address splitting, system error texts, content
// sniffing, digits.
#include <gtest/gtest.h>

#include "codec/digits.hpp"
#include "codec/host_port.hpp"
#include "codec/sniff.hpp"
#include "codec/sys_error.hpp"

namespace rh {
namespace {

// Brackets are stripped from the host. A colon with nothing after it still sets hasPort, with an
// empty port. An unclosed bracket, or text after ']' that is not a port, fails the split.
// joinHostPort brackets the IPv6 host but not the IPv4 one.
TEST(HostPort, SplitsAtTheLastColonOutsideBrackets) {
  const struct {
    std::string in, host, port;
    bool hasPort, ok;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", "9100", true, true},
      {"printer.local", "printer.local", "", false, true},
      {"[::1]:631", "::1", "631", true, true},
      {"[fe80::1]", "fe80::1", "", false, true},
      {":80", "", "80", true, true},
      {"host:", "host", "", true, true},
      {"[::1", "", "", false, false},
      {"[::1]x", "", "", false, false},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.in);
    ASSERT_EQ(hp.ok(), c.ok) << c.in;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
    EXPECT_EQ(hp->hasPort, c.hasPort) << c.in;
  }
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("127.0.0.1", "9100"), "127.0.0.1:9100");
}

// A leading capital is lowercased, but "EOF" and "I/O error" are left as they are. A trailing
// period and CRLF are dropped, and empty input stays empty.
TEST(SysError, ReadsInsideALongerMessage) {
  EXPECT_EQ(quotedReason("No such file or directory"), "no such file or directory");
  EXPECT_EQ(quotedReason("The system cannot find the file specified.\r\n"),
            "the system cannot find the file specified");
  EXPECT_EQ(quotedReason("EOF"), "EOF");
  EXPECT_EQ(quotedReason("I/O error"), "I/O error");
  EXPECT_EQ(quotedReason("Connection reset by peer"), "connection reset by peer");
  EXPECT_EQ(quotedReason(""), "");
}

// Image signatures are checked first. Otherwise the content counts as text unless a NUL or DEL
// byte appears within the first 512 bytes. ESC, CR, LF and form feed still count as text, and so
// does empty input.
TEST(Sniff, SignaturesThenTextUnlessControlBytes) {
  using namespace std::string_view_literals;
  EXPECT_EQ(sniffContentType("Printed"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(""), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType("\x1b@text\r\n\f"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType("a\0b"sv), "application/octet-stream");
  EXPECT_EQ(sniffContentType("a\x7f"), "application/octet-stream");
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");  // past the first 512
  EXPECT_EQ(sniffContentType("\x89PNG\r\n\x1a\n\0\0"sv), "image/png");
  EXPECT_EQ(sniffContentType("\0\0\1\0\1\0"sv), "image/x-icon");
  EXPECT_EQ(sniffContentType("\xff\xd8\xff\xe0"), "image/jpeg");
  EXPECT_EQ(sniffContentType("GIF89a\1\0"sv), "image/gif");
}

// Leading zeros are accepted and the bound is inclusive. Without a bound, values up to UINT64_MAX
// pass. Empty input, signs, spaces and letters all fail.
TEST(Digits, OnlyDigitsWithinTheBound) {
  EXPECT_EQ(parseDigits("0065535", 65535), 65535u);
  EXPECT_EQ(parseDigits("65536", 65535), std::nullopt);
  EXPECT_EQ(parseDigits("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parseDigits("18446744073709551616"), std::nullopt);
  for (const char* bad : {"", "+1", "-1", " 1", "1 ", "1a"}) EXPECT_EQ(parseDigits(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace rh
