#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding). Job bytes travel as text
// in JSON strings everywhere; std::string is the byte container.
#include <optional>
#include <string>
#include <string_view>

namespace rh::base64 {

std::string encode(std::string_view bytes);

// Carriage returns and line feeds are skipped anywhere; any other character
// outside the alphabet, missing padding, or anything after the padding makes
// the whole text invalid.
std::optional<std::string> decodeStrict(std::string_view text);

// The same, decoding over the text itself, for jobs too large to hold twice:
// returns the number of bytes now at `text`, or nothing when invalid (the
// text is then partly overwritten).
std::optional<std::size_t> decodeStrictInPlace(char* text, std::size_t size);

// For callers that print what they can: the bytes of the complete, valid
// groups of four before the first faulty group (possibly none).
std::string decodeLenient(std::string_view text);

// Characters in the encoding of `n` bytes.
constexpr std::size_t encodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the encoding of `bytes` at `out`, which has room for
// encodedSize(bytes.size()) characters, so large data is encoded straight
// into its final place. Pieces whose sizes are multiples of 3 encode to
// consecutive parts of one text.
void encodeTo(std::string_view bytes, char* out);

}  // namespace rh::base64
