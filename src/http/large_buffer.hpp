#pragma once
#include <cstddef>

namespace rh::http {

// Asks the system to back a large buffer that is about to be filled with
// big pages where it can: filling a 100 MB request body page by page costs
// tens of thousands of page faults. Only advice; the buffer works either way.
void adviseLargeBuffer(char* data, std::size_t size);

}  // namespace rh::http
