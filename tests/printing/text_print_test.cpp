// Text printing through a stand-in `lp` on the search path that records the
// arguments it was started with and the file it was given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "printing/text_print.hpp"
#include "support/test_support.hpp"

namespace rh {
namespace {

namespace fs = std::filesystem;

using test::readFile;

// Each test gets a sandbox whose bin folder is put first on PATH and whose temp folder becomes
// TMPDIR; TearDown puts both variables back.
class TextPrintTest : public ::testing::Test {
 protected:
  test::TempDir sandbox;
  const fs::path bin = sandbox / "bin";
  // The apostrophes in this folder name check that the temporary file's path reaches lp unharmed
  // by quoting.
  const fs::path tmp = sandbox / "it's the user's temp";
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* savedTmp = std::getenv("TMPDIR");
  std::string savedTmpText = savedTmp ? savedTmp : "";

  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(tmp);
    // Prepending bin makes the recording lp win over any real one later on the search path.
    setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    if (savedTmp)
      setenv("TMPDIR", savedTmpText.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // An `lp` that writes each argument NUL-terminated to "args", copies the
  // last argument's file to "data", and exits with `status`.
  void standInLp(int status) {
    const fs::path lp = bin / "lp";
    // Each argument is written with a trailing NUL, so names holding spaces, quotes or newlines
    // split back exactly; "data" copies the last argument's file while lp still runs.
    std::ofstream(lp) << "#!/bin/sh\n"
                      << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >'" << (sandbox / "args").string() << "'\n"
                      << "for a in \"$@\"; do last=$a; done\n"
                      << "cat -- \"$last\" >'" << (sandbox / "data").string() << "'\n"
                      << "exit " << status << "\n";
    // Replacing the permissions with owner read, write and execute makes the script runnable.
    fs::permissions(lp, fs::perms::owner_all);
  }
  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> args;
    std::istringstream in(readFile(sandbox / "args"));
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    return args;
  }
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(TextPrintTest, NamesAndPathReachLpIntactAsSeparateArguments) {
  standInLp(0);
  // Names carry quotes, typographic quotes, shell metacharacters, a leading dash and a bare "--";
  // contents carry mixed CR/LF, bytes that are not UTF-8, an embedded NUL and nothing at all.
  struct Case {
    std::string printer, content;
  };
  // clang-format off
  const Case cases[] = {
      {"O'Brien's Laser", "line one\r\nline two\nline three\r"},
      {"Front \xE2\x80\x99" "Desk\xE2\x80\x99", "caf\xC3\xA9 \xFF\xFE raw bytes"},
      {"\xE2\x80\x98quoted\xE2\x80\x98 \xE2\x80\x9Alow\xE2\x80\x9B", std::string("nul\0inside", 10)},
      {"say \"hi\" ; rm -rf x", ""},
      {"$(touch pwned) `touch pwned2`", "x"},
      {"-leading dash", "y"},
      {"--", "z"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printer);
    // Removing the previous record keeps a case that never reaches lp from passing on stale
    // arguments.
    fs::remove(sandbox / "args");
    ASSERT_EQ(printWindows(c.printer, c.content), std::nullopt);
    const auto args = recordedArgs();
    // Exactly four arguments: "-d", the whole name as one argument, "--", then the file path.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "-d");
    EXPECT_EQ(args[1], c.printer);
    EXPECT_EQ(args[2], "--");
    const fs::path file = args[3];
    EXPECT_EQ(file.parent_path(), tmp);
    const std::string name = file.filename().string();
    // For "print-4821.txt" the prefix is at 0, the first non-digit from offset 6 is at 10, which
    // is size 14 minus 4, and a size over 10 demands at least one digit.
    EXPECT_EQ(name.rfind("print-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".txt");
    EXPECT_GT(name.size(), 10u);
    EXPECT_EQ(name.find_first_not_of("0123456789", 6), name.size() - 4) << name;
    // Byte for byte, so the NUL, the raw bytes and every CR must survive.
    EXPECT_TRUE(readFile(sandbox / "data") == c.content);
    // An empty folder shows the temporary file was removed after lp returned.
    EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
  }
  // These relative paths are in the working directory; their absence shows the command
  // substitutions in the names never ran.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(TextPrintTest, TheFileIsGoneWhateverTheOutcome) {
  standInLp(3);
  EXPECT_EQ(printWindows("Laser", "text"), "failed to print: exit status 3");
  // The copy taken by the script shows the file existed while lp ran, even though printing failed.
  EXPECT_EQ(readFile(sandbox / "data"), "text");  // the file was there while lp ran
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});

  // No lp anywhere on the search path.
  fs::remove(bin / "lp");
  // PATH now holds only the emptied bin folder, so starting lp fails.
  setenv("PATH", bin.c_str(), 1);
  const Error err = printWindows("Laser", "text");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("failed to print: exec: \"lp\": ", 0), 0u) << *err;
  EXPECT_NE(err->find("no such file or directory"), std::string::npos) << *err;
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

TEST_F(TextPrintTest, AMissingTemporaryFolderFailsBeforeLpStarts) {
  standInLp(0);
  const fs::path missing = sandbox / "gone";
  setenv("TMPDIR", missing.c_str(), 1);
  const Error err = printWindows("Laser", "text");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("open " + missing.string() + "/print-", 0), 0u) << *err;
  // The 31 characters are ".txt" plus ": no such file or directory".
  EXPECT_EQ(err->substr(err->size() - 31), ".txt: no such file or directory") << *err;
  // No args record means lp was never started.
  EXPECT_FALSE(fs::exists(sandbox / "args"));
}

TEST_F(TextPrintTest, ANameHoldingANulIsRefusedBeforeAnythingRuns) {
  standInLp(0);
  // The 14 bytes are "Laser", a NUL and "-d other"; an argument string ends at its NUL, so the
  // rest would be lost.
  EXPECT_EQ(printWindows(std::string("Laser\0-d other", 14), "text"), "failed to print: printer name holds a NUL");
  EXPECT_FALSE(fs::exists(sandbox / "args"));
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

}  // namespace
}  // namespace rh
