#include "http/large_buffer.hpp"

namespace rh::http {

// Nothing: large pages on Windows need the lock-memory privilege and memory
// allocated for them from the start.
void adviseLargeBuffer(char*, std::size_t) {}

}  // namespace rh::http
