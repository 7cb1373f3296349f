#pragma once
// System error texts as they read inside a longer message:
//   "open /etc/x: permission denied"
// The platform's words, trailing ". \r\n" dropped, the first letter lowered
// unless the first word is an abbreviation ("EOF", "I/O").
#include <string>
#include <string_view>

namespace rh {

// Cleans a message the system or a library gave in the way above.
std::string quotedReason(std::string_view text);

// The last system error of this thread (errno on Linux, GetLastError on
// Windows), cleaned.
std::string lastSystemReason();

// The text of a system error code (an errno value on Linux, a Win32 code on
// Windows), cleaned.
std::string systemReason(unsigned long code);

// "<op> <path>: <reason>" from the last system error of this thread.
std::string sysError(std::string_view op, std::string_view path);

}  // namespace rh
