/*
 * Shapes system error texts for use inside longer messages. quotedReason trims a raw text and
 * lowers its first letter, and sysError joins an operation, a path and the thread's last error
 * into one line.
 */
#include "codec/sys_error.hpp"

namespace rh {

std::string quotedReason(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
    text.remove_suffix(1);
  std::string out(text);
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (out.empty() || !upper(out[0])) return out;
  // An abbreviation ("EOF", "I/O") keeps its capitals.
  const std::string_view first = std::string_view(out).substr(0, out.find(' '));
  for (std::size_t i = 1; i < first.size(); ++i)
    if (upper(first[i])) return out;
  // Reached only when the first word has no later capital: "Permission denied" becomes "permission
  // denied", and a one-letter word such as "A" is lowered too.
  out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string sysError(std::string_view op, std::string_view path) {
  std::string reason = lastSystemReason();
  std::string out;
  out.reserve(op.size() + path.size() + reason.size() + 3);
  out.append(op).append(" ").append(path).append(": ").append(reason);
  return out;
}

}  // namespace rh
