// The three base64 decoders agree with one another and with the encoder.
#include <cstdint>
#include <string>

#include "codec/base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace b64 = rh::base64;

  const auto strict = b64::decodeStrict(text);
  std::string inPlace = text;
  const auto n = b64::decodeStrictInPlace(inPlace.data(), inPlace.size());
  FUZZ_CHECK(strict.has_value() == n.has_value());
  const std::string lenient = b64::decodeLenient(text);
  if (strict) {
    FUZZ_CHECK(inPlace.substr(0, *n) == *strict);
    FUZZ_CHECK(lenient == *strict);
  } else {
    // The lenient reading stops at the first faulty group: whole groups only.
    FUZZ_CHECK(lenient.size() <= text.size() / 4 * 3);
  }

  // The input as bytes: the encoding reads back, whichever way it is written.
  const std::string encoded = b64::encode(text);
  FUZZ_CHECK(encoded.size() == b64::encodedSize(text.size()));
  std::string direct(b64::encodedSize(text.size()), '\0');
  b64::encodeTo(text, direct.data());
  FUZZ_CHECK(direct == encoded);
  const auto back = b64::decodeStrict(encoded);
  FUZZ_CHECK(back && *back == text);
  FUZZ_CHECK(b64::decodeLenient(encoded) == text);
  return 0;
}
