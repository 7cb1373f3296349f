#include "http/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace rh::http {

void adviseLargeBuffer(char* data, std::size_t size) {
  // Whole pages inside the buffer only; the kernel uses huge pages for the
  // aligned stretches of it (transparent huge pages set to "madvise" or
  // "always"), and ignores the advice when they are off.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace rh::http
