/*
 * Turns the captured text of a printer listing into names, one per line.
 */
#include "printing/printer_list.hpp"

namespace rh {

std::vector<std::string> splitListing(std::string_view output) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> names;
  while (true) {
    const auto end = output.find("\r\n");
    std::string_view piece = output.substr(0, end);
    while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) names.emplace_back(piece);
    // The text after the last "\r\n" is a piece too, so output without one yields at most one
    // name.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 2);
  }
  return names;
}

}  // namespace rh
