#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace rh::url {

// Escapes a text for use as one query value ("a b&c" -> "a+b%26c").
std::string queryEscape(std::string_view s);

// Escapes a decoded URL path for use in a URL or a header: every byte but
// letters, digits, "/" and the few marks a path may carry as they are.
std::string pathEscape(std::string_view path);

// Decodes %XX escapes (and "+" as a space in query text); nothing when an
// escape is malformed.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// The first value of `key` in a raw query string ("a=1&b=2"), decoded.
// Nothing when the key is absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

}  // namespace rh::url
