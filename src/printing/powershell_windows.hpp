#pragma once
// Windows PowerShell, started hidden: no console window, standard input and
// error on the null device.
#include <string>

#include "codec/error.hpp"

namespace rh::powershell {

// A PowerShell single-quoted literal of `text`. Every character PowerShell
// reads as a single quote (the apostrophe and U+2018..U+201B) is doubled, so
// nothing in `text` can end the literal.
std::string literal(const std::string& text);

// Runs `powershell -NoProfile -Command <command>`, found on the search path,
// and waits for it without a time limit. With `keepOutput`, the value is its
// standard output; otherwise that goes to the null device and the value is
// empty. Fails with the start failure's text or "exit status N".
Result<std::string> run(const std::string& command, bool keepOutput);

}  // namespace rh::powershell
