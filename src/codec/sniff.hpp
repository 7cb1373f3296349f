#pragma once
#include <string_view>

namespace rh {

// The content type of data known by its first bytes only: a few image
// signatures, else plain text unless the first 512 bytes hold a control byte
// that text does not carry (anything below 0x20 but tab, line feed, form
// feed, carriage return and escape, or DEL), else application/octet-stream.
std::string_view sniffContentType(std::string_view head);

}  // namespace rh
