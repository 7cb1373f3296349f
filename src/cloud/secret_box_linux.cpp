#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "cloud/secret_box.hpp"
#include "cloud/sodium_init.hpp"
#include "codec/sys_error.hpp"

namespace rh::cloud::secret {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Keys the hash so that the token key is not the machine ID itself. The ID
// is readable by every local account, and so is this context, so any of
// them can derive the key: it keeps the token from a copied file, a backup
// or a glance (another machine cannot open it), not from another account on
// this machine. That is the scope of the Windows machine protection too,
// which the tray's user and the service's account both need.
constexpr std::string_view kKeyContext = "relayHARBOR token v1";

std::mutex sourceMu;  // guards source
MachineKeySource source;

MachineKeySource currentSource() {
  std::lock_guard lock(sourceMu);
  return source;
}

bool readMachineId(const std::filesystem::path& file, std::string& id) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  id.assign(std::istreambuf_iterator<char>(in), {});
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ' || id.back() == '\t'))
    id.pop_back();
  return !id.empty();
}

Error readKeyFile(const std::filesystem::path& file, Key& key, bool& missing) {
  missing = false;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return sysError("open", file.string());
  }
  std::array<unsigned char, crypto_secretbox_KEYBYTES + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = sysError("read", file.string());
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != key.size()) return "read " + file.string() + ": not a key of " + std::to_string(key.size()) + " bytes";
  std::memcpy(key.data(), buf.data(), key.size());
  sodium_memzero(buf.data(), buf.size());
  return std::nullopt;
}

// A new random key appears whole or not at all: written to a private
// temporary file and linked into place, so two creators agree on one key.
Error createKeyFile(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir.string());
  const auto tmp = file.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", tmp);
  Key key;
  randombytes_buf(key.data(), key.size());
  const bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  Error err = ok ? Error() : sysError("write", tmp);
  sodium_memzero(key.data(), key.size());
  ::close(fd);
  if (!err && ::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) err = sysError("link", file.string());
  ::unlink(tmp.c_str());
  return err;
}

Error machineKey(Key& key) {
  ensureSodium();
  const MachineKeySource src = currentSource();
  std::string id;
  if (readMachineId(src.machineIdFile, id)) {
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(id.data()), id.size(),
                       reinterpret_cast<const unsigned char*>(kKeyContext.data()), kKeyContext.size());
    return std::nullopt;
  }
  bool missing = false;
  Error err = readKeyFile(src.keyFile, key, missing);
  if (!err || !missing) return err;
  if (auto cerr = createKeyFile(src.keyFile)) return cerr;
  return readKeyFile(src.keyFile, key, missing);
}

}  // namespace

void setMachineKeySource(MachineKeySource s) {
  std::lock_guard lock(sourceMu);
  source = std::move(s);
}

Result<std::string> seal(std::string_view plain) {
  Key key;
  if (auto err = machineKey(key)) return fail(std::move(*err));
  std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), out, key.data());
  sodium_memzero(key.data(), key.size());
  return blob;
}

std::optional<std::string> open(std::string_view blob) {
  if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  Key key;
  if (machineKey(key)) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  std::string plain(blob.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const int rc =
      crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                 blob.size() - crypto_secretbox_NONCEBYTES, in, key.data());
  sodium_memzero(key.data(), key.size());
  if (rc != 0) return std::nullopt;
  return plain;
}

}  // namespace rh::cloud::secret
