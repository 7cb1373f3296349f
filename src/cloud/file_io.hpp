#pragma once
// File operations of the configuration store, per platform.
#include <filesystem>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace rh::cloud {

enum class ReadResult { ok, missing, failed };

// Reads the whole file; `error` holds the reason when it fails. Readers let
// a concurrent replacement go ahead (Windows sharing flags).
ReadResult readWholeFile(const std::filesystem::path& path, std::string& out, std::string& error);

// Replaces the file whole or not at all: a temporary file beside it is
// written, flushed to disk and renamed over it (permission bits 0644). On
// failure the old file is untouched and the temporary file removed.
Error replaceFile(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to`, never replacing an existing `to`.
Error moveAside(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace rh::cloud
