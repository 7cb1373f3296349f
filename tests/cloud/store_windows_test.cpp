// Windows side of the store: a save the system refuses leaves the old file whole.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "cloud/cloud_config.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace rh::cloud;
using rh::test::readFile;
using rh::test::writeFile;

namespace {

// Another program holding the file open without sharing delete makes the
// replacement fail, as a locked or read-only target would.
TEST(StoreWindows, ASaveTheSystemRefusesFailsAndLeavesTheOldFileWhole) {
  rh::test::TempDir dir;
  const fs::path file = dir / "relayharbor.config.json";
  CloudConfigStore store(file);
  store.update([](CloudConfig& c) {
    c.ClientID = "c";
    c.RegisteredPrinters["P"] = "X";
  });
  const std::string before = readFile(file);

  HANDLE held = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const rh::Error err = store.update([](CloudConfig& c) { c.RegisteredPrinters["Q"] = "Y"; });
  CloseHandle(held);

  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("rename ", 0), 0u) << *err;
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(store.snapshot().RegisteredPrinters.count("Q"), 1u);  // the change stays in memory
}

}  // namespace
