// Linux side of the store: permission bits, a save refused by the system, and
// the machine key behind the sealed token.
#include <gtest/gtest.h>

#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "cloud/cloud_config.hpp"
#include "cloud/secret_box.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace rh::cloud;
using rh::test::readFile;
using rh::test::writeFile;

namespace {

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StoreLinux, TheFileIsWrittenWithMode0644WhateverTheUmask) {
  rh::test::TempDir dir;
  const mode_t old = ::umask(077);
  CloudConfigStore store(dir / "relayharbor.config.json");
  store.load();
  ::umask(old);
  EXPECT_EQ(modeOf(dir / "relayharbor.config.json"), 0644u);
}

// The failed save runs in a child without root's powers, so the read-only
// directory really refuses it.
TEST(StoreLinux, ASaveIntoAReadOnlyDirectoryFailsAndLeavesTheOldFileWhole) {
  rh::test::TempDir dir;
  const fs::path file = dir / "relayharbor.config.json";
  CloudConfigStore store(file);
  store.update([](CloudConfig& c) {
    c.ClientID = "c";
    c.RegisteredPrinters["P"] = "X";
  });
  const std::string before = readFile(file);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    rh::Error err = store.update([](CloudConfig& c) { c.RegisteredPrinters["Q"] = "Y"; });
    const std::string text = err ? *err : "";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(err ? 0 : 1);
  }
  ::close(fds[1]);
  std::string childError;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) childError.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(dir.path().c_str(), 0755);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save did not fail";
  EXPECT_EQ(childError.rfind("open " + file.string() + ".tmp-", 0), 0u) << childError;
  EXPECT_NE(childError.find(": permission denied"), std::string::npos) << childError;
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A file that is there but cannot be read is kept, under a name that says
// so, and the load goes on from the defaults. The load runs in a child
// without root's powers, which could read any file.
TEST(StoreLinux, AnUnreadableFileIsKeptAsideAndTheDefaultsWritten) {
  rh::test::TempDir dir;
  const fs::path file = dir / "relayharbor.config.json";
  const std::string mine = R"({"client_id":"mine","registered_printers":{"P":"X"}})";
  writeFile(file, mine);
  ASSERT_EQ(::chmod(file.c_str(), 0000), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    CloudConfigStore store(file);
    store.load();
    ::_exit(store.snapshot().CloudURL.empty() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("relayharbor.config.json.unreadable-", 0) == 0) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readFile(kept[0]), mine);
  EXPECT_NE(readFile(file).find("\"cloud_url\": \"http://127.0.0.1/calderine/DeskCourier/cloud\""), std::string::npos);
}

// A FIFO once hung the start for ever and /dev/zero read until memory ran
// out: only a regular file of at most 16 MiB is read, anything else is kept
// aside like a damaged file. The load runs in a child so a hang fails the
// test instead of stopping the suite.
TEST(StoreLinux, OnlyARegularFileOfAtMost16MiBIsRead) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type keptType;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, fs::file_type::fifo},
      {"symlink to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
      {"over 16 MiB",
       [](const fs::path& p) {
         writeFile(p, R"({"client_id":"c"})");
         fs::resize_file(p, 16 * 1024 * 1024 + 1);
       },
       fs::file_type::regular},
  };
  for (const auto& tc : cases) {
    rh::test::TempDir dir;
    const fs::path file = dir / "relayharbor.config.json";
    tc.make(file);
    const pid_t pid = ::fork();
    if (pid == 0) {
      CloudConfigStore store(file);
      store.load();
      ::_exit(store.snapshot().CloudURL == kDefaultCloudURL ? 0 : 1);
    }
    int status = 0;
    const bool ended =
        rh::test::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << tc.name << ": the load did not finish";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tc.name;

    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("relayharbor.config.json.unreadable-", 0) == 0) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << tc.name;
    EXPECT_EQ(fs::symlink_status(kept[0]).type(), tc.keptType) << tc.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << tc.name;
    EXPECT_NE(readFile(file).find("\"cloud_url\": \"http://127.0.0.1/calderine/DeskCourier/cloud\""), std::string::npos)
        << tc.name;
  }
}

// 19 of 400 kills mid-save once left a temporary file behind for good.
TEST(StoreLinux, TemporaryFilesOfAnInterruptedSaveGoAtTheNextStart) {
  rh::test::TempDir dir;
  const fs::path file = dir / "relayharbor.config.json";
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  const std::string mine = R"({"client_id":"c","cloud_url":"u"})";
  writeFile(file, mine);
  const std::string dead = "relayharbor.config.json.tmp-" + std::to_string(gone);
  const std::string live = "relayharbor.config.json.tmp-" + std::to_string(::getpid()) + "-0";
  for (const std::string& name : {dead + "-0", dead + "-17", live, std::string("relayharbor.config.json.tmp-notes")})
    writeFile(dir / name, "{\"cut\":");

  CloudConfigStore store(file);
  store.load();
  EXPECT_FALSE(fs::exists(dir / (dead + "-0")));
  EXPECT_FALSE(fs::exists(dir / (dead + "-17")));
  EXPECT_TRUE(fs::exists(dir / live));                                 // a save of a running process
  EXPECT_TRUE(fs::exists(dir / "relayharbor.config.json.tmp-notes"));  // not one of ours
  EXPECT_EQ(store.snapshot().ClientID, "c");
  EXPECT_EQ(readFile(file), mine);
}

class MachineKeyTest : public ::testing::Test {
 protected:
  rh::test::TempDir dir;
  fs::path file = dir / "relayharbor.config.json";
  void TearDown() override { secret::setMachineKeySource({}); }

  void useMachine(const std::string& machineId) {
    writeFile(dir / "machine-id", machineId + "\n");
    secret::setMachineKeySource({dir / "machine-id", dir / "keys" / "secret.key"});
  }
};

TEST_F(MachineKeyTest, AFileFromAnotherMachineLoadsSignedOutWithTheRestIntact) {
  useMachine("0123456789abcdef0123456789abcdef");
  CloudConfigStore store(file);
  store.update([](CloudConfig& c) {
    c.ClientID = "c";
    c.RegisteredPrinters["P"] = "X";
    c.Session.LoggedIn = true;
    c.Session.UserID = 5;
    c.Session.SessionToken = "tok";
  });

  CloudConfigStore sameMachine(file);
  sameMachine.load();
  EXPECT_EQ(sameMachine.snapshot().Session.SessionToken, "tok");

  useMachine("fedcba9876543210fedcba9876543210");
  CloudConfigStore otherMachine(file);
  otherMachine.load();
  const CloudConfig c = otherMachine.snapshot();
  EXPECT_FALSE(c.Session.LoggedIn);
  EXPECT_EQ(c.Session.UserID, 0);
  EXPECT_EQ(c.Session.SessionToken, "");
  EXPECT_EQ(c.RegisteredPrinters.at("P"), "X");
}

TEST_F(MachineKeyTest, WithoutAMachineIdARootOnlyKeyFileIsMadeAndKept) {
  const fs::path keyFile = dir / "keys" / "secret.key";
  secret::setMachineKeySource({dir / "no-machine-id", keyFile});
  auto protectedTok = secret::protect("tok");
  ASSERT_TRUE(protectedTok.ok()) << protectedTok.error();
  const std::string sealed = *protectedTok;
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(modeOf(keyFile.parent_path()), 0700u);
  EXPECT_EQ(secret::unprotect(sealed), std::optional<std::string>("tok"));

  // Another key, as on another machine: the value no longer opens.
  fs::remove(keyFile);
  EXPECT_EQ(secret::unprotect(sealed), std::nullopt);

  // No key can be had: nothing is written in the clear, the save fails.
  secret::setMachineKeySource({dir / "no-machine-id", dir / "machine-id-is-a-file" / "secret.key"});
  writeFile(dir / "machine-id-is-a-file", "x");
  CloudConfigStore store(file);
  rh::Error err = store.update([](CloudConfig& c) { c.Session.SessionToken = "tok"; });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("cannot protect the session token: ", 0), 0u) << *err;
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
