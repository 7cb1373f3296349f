#pragma once
// File operations of the configuration store, per platform.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace rh::cloud {

// Reads the whole file: its bytes, or nothing when it does not exist. Only a
// regular file of at most `limit` bytes is read; anything else (a FIFO, a
// device, a directory, a larger file) fails at once, without waiting or
// reading on. Readers let a concurrent replacement go ahead (Windows
// sharing flags).
Result<std::optional<std::string>> readWholeFile(const std::filesystem::path& path, std::size_t limit);

// Replaces the file whole or not at all: a temporary file beside it
// ("<name>.tmp-<process id>-<n>") is written, flushed to disk and renamed
// over it (permission bits 0644). On failure the old file is untouched and
// the temporary file removed.
Error replaceFile(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that replaceFile left beside `path` when its
// process was killed mid-save; those of a process still running are kept.
void removeLeftoverTemporaries(const std::filesystem::path& path);

// Whether a process of that id exists now (one we may not signal counts).
bool processRuns(std::uint32_t pid);

// Renames `from` to `to`, never replacing an existing `to`.
Error moveAside(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace rh::cloud
