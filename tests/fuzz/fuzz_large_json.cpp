// The large-literal reader gives the same value as the plain reader, with
// the long strings taken from the body. A 0x01 byte in the input stands for
// a run of base64 text just long enough to count as large, 0x02 for one byte
// less, so short inputs reach both sides of the limit.
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/base64.hpp"
#include "codec/json.hpp"
#include "codec/large_json.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::size_t kLarge = 64 * 1024;

// Walks the value read from the skeleton beside the one read from the body.
void compare(rh::json::LargeDocument& large, rh::json::Map& got, const rh::json::Map& want) {
  if (want.is_string()) {
    FUZZ_CHECK(got.is_string());
    std::string& value = got.get_ref<std::string&>();
    const std::string& expected = want.get_ref<const std::string&>();
    if (!large.isLarge(value)) {
      FUZZ_CHECK(value == expected);
      return;
    }
    FUZZ_CHECK(large.text(value) == expected);
    const auto bytes = large.decodeBase64(value);
    const auto expectBytes = rh::base64::decodeStrict(expected);
    FUZZ_CHECK(bytes.has_value() == expectBytes.has_value());
    if (bytes) FUZZ_CHECK(*bytes == *expectBytes);
    // Spent: no second decoding.
    FUZZ_CHECK(!large.decodeBase64(value).has_value());
    return;
  }
  FUZZ_CHECK(got.type() == want.type() || (got.is_number() && want.is_number()));
  if (want.is_object()) {
    FUZZ_CHECK(got.size() == want.size());
    auto g = got.begin();
    for (auto w = want.begin(); w != want.end(); ++w, ++g) {
      FUZZ_CHECK(g.key() == w.key());
      compare(large, *g, *w);
    }
  } else if (want.is_array()) {
    FUZZ_CHECK(got.size() == want.size());
    for (std::size_t i = 0; i < want.size(); ++i) compare(large, got[i], want[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body;
  int runs = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if ((c == '\x01' || c == '\x02') && runs < 4) {
      ++runs;
      body.append(c == '\x01' ? kLarge : kLarge - 1, 'Q');
    } else {
      body += c;
    }
  }
  const std::string original = body;

  auto plain = rh::json::decode(original);
  auto large = rh::json::LargeDocument::read(body);
  if (!plain) {
    // Errors are worded as for the body itself.
    if (!large) FUZZ_CHECK(large.error() == plain.error());
    return 0;
  }
  FUZZ_CHECK(static_cast<bool>(large));
  compare(*large, large->document().value, plain->value);
  return 0;
}
