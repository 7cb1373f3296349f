/*
 * Windows file primitives for the cloud link: reading a whole file under a size cap, replacing a
 * file by writing a uniquely named temporary copy, flushing it and renaming it over the target,
 * checking whether a process id is alive, and moving a file aside. Handle closes a Win32 handle at
 * scope exit unless close() already did. Failures come back as texts from sysError that name the
 * step and the path.
 */
#include <windows.h>

#include <atomic>

#include "cloud/file_io.hpp"
#include "codec/sys_error.hpp"
#include "codec/utf16_windows.hpp"

namespace rh::cloud {
namespace {

// Paths are converted to UTF-8 only for the error texts.
std::string utf8(const std::filesystem::path& p) { return toUtf8(p.wstring()); }

struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
  // The handle is marked invalid whatever CloseHandle returns, so the destructor never closes it a
  // second time.
  bool close() {
    const bool r = CloseHandle(h) != 0;
    h = INVALID_HANDLE_VALUE;
    return r;
  }
};

// It is shared by all threads, and together with the process id it keeps each temporary name
// distinct.
std::atomic<unsigned> tempCounter{0};

// A reader (this process or the other run mode's) holds the file for a moment
// only, and while it does the replacement is refused; so it is tried again
// for up to two seconds before the save fails.
bool renameOver(const std::wstring& from, const std::wstring& to) {
  // Attempts run from 0 to 200, which is up to 201 moves with 200 sleeps of 10 ms between them.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt >= 200) return false;
    Sleep(10);
    SetLastError(code);
  }
}

}  // namespace

Result<std::optional<std::string>> readWholeFile(const std::filesystem::path& path, std::size_t limit) {
  // Sharing delete lets a save in another process rename over the file meanwhile.
  Handle f(CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) {
    const DWORD code = GetLastError();
    // A missing file or folder is not an error: the caller gets an empty optional.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return fail(sysError("open", utf8(path)));
  }
  // A pipe or a device would block or never end.
  if (GetFileType(f.h) != FILE_TYPE_DISK) return fail("read " + utf8(path) + ": not a regular file");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f.h, &size)) return fail(sysError("stat", utf8(path)));
  // This is checked before reading, so an oversized file fails unread; for example, a limit of 100
  // and a size of 150.
  if (static_cast<std::uint64_t>(size.QuadPart) > limit)
    return fail("read " + utf8(path) + ": larger than " + std::to_string(limit) + " bytes");
  std::string out;
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &got, nullptr)) return fail(sysError("read", utf8(path)));
    if (got == 0) break;
    // This is checked again for each chunk, because writers may share the file and it can grow
    // after its size was taken.
    if (out.size() + got > limit)
      return fail("read " + utf8(path) + ": larger than " + std::to_string(limit) + " bytes");
    out.append(buf, got);
  }
  return std::optional<std::string>(std::move(out));
}

Error replaceFile(const std::filesystem::path& path, std::string_view bytes) {
  const std::wstring target = path.wstring();
  const std::wstring tmp =
      target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(tempCounter++);
  Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return sysError("open", utf8(tmp));
  Error err;
  while (!err && !bytes.empty()) {
    DWORD put = 0;
    // WriteFile takes a DWORD count, so each call writes at most 0x40000000 bytes; a zero-byte
    // write counts as a failure so the loop cannot spin.
    const DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(f.h, bytes.data(), want, &put, nullptr) || put == 0)
      err = sysError("write", utf8(tmp));
    else
      bytes.remove_prefix(put);
  }
  // The data reaches the disk before the rename makes it visible under the target name.
  if (!err && !FlushFileBuffers(f.h)) err = sysError("sync", utf8(tmp));
  if (!err && !f.close()) err = sysError("close", utf8(tmp));
  if (!err && !renameOver(tmp, target)) err = sysError("rename", utf8(path));
  if (err) {
    // The handle must be closed before DeleteFileW, because it was opened without delete sharing;
    // if close() itself failed, the handle is already marked invalid and is skipped.
    if (f.ok()) f.close();
    DeleteFileW(tmp.c_str());
  }
  return err;
}

bool processRuns(std::uint32_t pid) {
  if (pid == 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
  DWORD code = 0;
  // The process counts as running only when its exit code reads STILL_ACTIVE.
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

Error moveAside(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING, the move fails when the destination already exists.
  if (!MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_WRITE_THROUGH))
    return sysError("rename", utf8(to));
  return std::nullopt;
}

}  // namespace rh::cloud
