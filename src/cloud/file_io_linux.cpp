#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "cloud/file_io.hpp"
#include "codec/sys_error.hpp"

namespace rh::cloud {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::atomic<unsigned> tempCounter{0};

}  // namespace

Result<std::optional<std::string>> readWholeFile(const std::filesystem::path& path, std::size_t limit) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer for ever.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(sysError("open", path.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sysError("stat", path.string()));
  if (!S_ISREG(st.st_mode)) return fail("read " + path.string() + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return fail("read " + path.string() + ": larger than " + std::to_string(limit) + " bytes");
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", path.string()));
    if (n == 0) break;
    // It may grow while we read.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return fail("read " + path.string() + ": larger than " + std::to_string(limit) + " bytes");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Error replaceFile(const std::filesystem::path& path, std::string_view bytes) {
  const std::string target = path.string();
  const std::string tmp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(tempCounter++);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return sysError("open", tmp);
  Error err;
  if (::fchmod(fd.get(), 0644) != 0)
    err = sysError("chmod", tmp);  // the umask may have taken bits away
  else if (!writeAll(fd.get(), bytes))
    err = sysError("write", tmp);
  else if (::fsync(fd.get()) != 0)
    err = sysError("sync", tmp);
  else if (::close(fd.release()) != 0)
    err = sysError("close", tmp);
  else if (::rename(tmp.c_str(), target.c_str()) != 0)
    err = sysError("rename", target);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself reaches the disk with the directory.
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return std::nullopt;
}

bool processRuns(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Error moveAside(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Never replaces an existing `to`. A rename needs no right on the file
  // itself, where a hard link to a file of another user that we cannot read
  // is refused (fs.protected_hardlinks); link + unlink serves file systems
  // without the no-replace rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  if (errno != EINVAL && errno != ENOSYS) return sysError("rename", to.string());
  if (::link(from.c_str(), to.c_str()) != 0) return sysError("link", to.string());
  if (::unlink(from.c_str()) != 0) {
    Error err = sysError("unlink", from.string());
    ::unlink(to.c_str());
    return err;
  }
  return std::nullopt;
}

}  // namespace rh::cloud
