// The text goes to the printer through PowerShell's Out-Printer, which
// renders it with the printer's driver.
#include <windows.h>

#include <random>

#include "codec/sys_error.hpp"
#include "codec/utf16_windows.hpp"
#include "printing/powershell_windows.hpp"
#include "printing/text_print_backend.hpp"

namespace rh::textprint {

Result<TempFile> TempFile::create() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return fail("GetTempPath: " + lastSystemReason());
  const std::filesystem::path dir(std::wstring(buffer, n));
  thread_local std::mt19937 random{std::random_device{}()};
  // A name already taken is never reused: another number is drawn. The
  // file takes the ACL of the user's own temporary folder.
  for (int attempt = 0;; ++attempt) {
    auto path = dir / ("print-" + std::to_string(random()) + ".txt");
    HANDLE h =
        CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h != INVALID_HANDLE_VALUE) return TempFile(std::move(path), reinterpret_cast<std::intptr_t>(h));
    const DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt == 100)
      return fail("open " + toUtf8(path.wstring()) + ": " + systemReason(code));
  }
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
  other.path_.clear();
}

TempFile::~TempFile() {
  close();
  if (!path_.empty()) DeleteFileW(path_.wstring().c_str());
}

Error TempFile::write(std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data(), chunk, &wrote, nullptr) || wrote == 0) {
      Error err = "write " + toUtf8(path_.wstring()) + ": " + lastSystemReason();
      close();
      return err;
    }
    bytes.remove_prefix(wrote);
  }
  return std::nullopt;
}

void TempFile::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Error runPrintCommand(const std::string& printerName, const std::filesystem::path& file) {
  // The path and the name enter the command only as quoted literals.
  const std::string command = "Get-Content -LiteralPath " + powershell::literal(toUtf8(file.wstring())) +
                              " | Out-Printer -Name " + powershell::literal(printerName);
  return powershell::run(command, false).status();
}

}  // namespace rh::textprint
