#pragma once
// The platform half of printWindows: the temporary file and the command.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "codec/error.hpp"

namespace rh::textprint {

// An exclusively created, owner-only file, removed when this object goes.
class TempFile {
 public:
  // In the system's temporary folder, named "print-<random>.txt".
  static Result<TempFile> create();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // The whole text, or the write's error.
  Error write(std::string_view bytes);
  // Closing twice is harmless; a failed close is not reported.
  void close();

 private:
  TempFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  std::filesystem::path path_;
  std::intptr_t handle_;  // fd or HANDLE; -1 once closed
};

// Runs the platform's print command on the file and waits for it. The error
// names the start failure or the exit status.
Error runPrintCommand(const std::string& printerName, const std::filesystem::path& file);

}  // namespace rh::textprint
