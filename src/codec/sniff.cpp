/*
 * Guesses a content type from the first bytes of some data. Fixed image signatures are checked
 * first, and then a scan for control bytes decides between text and binary.
 */
#include "codec/sniff.hpp"

namespace rh {

std::string_view sniffContentType(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (head.starts_with("\0\0\1\0"sv)) return "image/x-icon";
  if (head.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
  if (head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv)) return "image/gif";
  // Escape stays text: printer languages and terminal output carry it.
  for (const unsigned char c : head.substr(0, 512)) {
    // Bytes above 0x7F pass this test, so UTF-8 text outside ASCII stays text.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != 0x1B) || c == 0x7F)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace rh
