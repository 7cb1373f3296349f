#pragma once
// The platform half of printRaw (spooler_linux.cpp, spooler_windows.cpp),
// and the texts both halves answer with.
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace rh::spooler {

inline constexpr char kOpenFailed[] = "failed to open printer";
inline constexpr char kJobRefused[] = "printer refused the job";
inline constexpr char kDocumentRefused[] = "printer refused the document";
inline constexpr char kWriteFailed[] = "failed to write the job to the printer";
inline constexpr char kJobNotTaken[] = "printer did not take the job";

// Hands one checked job to the system's spooler: the name is non-empty and
// holds no NUL, the data is not empty.
Error printDocument(const std::string& printerName, std::string_view rawData);

}  // namespace rh::spooler
