// The text goes to CUPS through `lp`, started directly: the printer name and
// the path are arguments of their own and never pass through a shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>

#include "codec/sys_error.hpp"
#include "printing/text_print_backend.hpp"

extern char** environ;

namespace rh::textprint {

Result<TempFile> TempFile::create() {
  // A folder that is missing or not writable shows in the error of the open.
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = tmp && *tmp ? tmp : "/tmp";
  thread_local std::mt19937 random{std::random_device{}()};
  // A name already taken is never reused: another number is drawn.
  for (int attempt = 0;; ++attempt) {
    auto path = dir / ("print-" + std::to_string(random()) + ".txt");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST || attempt == 100) return fail(sysError("open", path.string()));
  }
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
  other.path_.clear();
}

TempFile::~TempFile() {
  close();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error TempFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = n < 0 ? sysError("write", path_.string()) : "write " + path_.string() + ": short write";
      close();
      return err;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void TempFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Error runPrintCommand(const std::string& printerName, const std::filesystem::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The command's own output is not wanted, as the Windows path discards it.
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string lp = "lp", d = "-d", dashes = "--", name = printerName, path = file.string();
  char* argv[] = {lp.data(), d.data(), name.data(), dashes.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, "lp", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return "exec: \"lp\": " + systemReason(static_cast<unsigned long>(started));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "wait: " + lastSystemReason();
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "exit status unknown";
}

}  // namespace rh::textprint
