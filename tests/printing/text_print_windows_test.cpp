// Text printing and the printer listing through a stand-in powershell.exe
// (powershell_standin.cpp) found first on the search path; it reads the
// command as PowerShell would and records what it would act on.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "codec/utf16_windows.hpp"
#include "printing/printer_list.hpp"
#include "printing/text_print.hpp"
#include "support/test_support.hpp"

namespace rh {
namespace {

namespace fs = std::filesystem;

using test::readFile;

// The buffer has the largest size an environment value can take; the returned count excludes the
// terminator, and an unset variable gives 0 and so an empty string.
std::wstring getEnv(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return std::wstring(buffer, n);
}

class PowerShellStandInTest : public ::testing::Test {
 protected:
  test::TempDir sandbox;
  const fs::path bin = sandbox / "bin";
  const fs::path record = sandbox / "record";
  // Holds a straight apostrophe and typographic single quotes, which PowerShell also accepts as
  // quote marks, so the path must stay inside its literal.
  const fs::path tmp = sandbox.path() / L"it's O\u2019Neil\u2018s temp";
  const std::wstring savedPath = getEnv(L"PATH"), savedTmp = getEnv(L"TMP"), savedTemp = getEnv(L"TEMP");

  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(record);
    fs::create_directories(tmp);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Copies the executable built next to this test binary into bin as powershell.exe, so a lookup
    // by that name finds it first.
    fs::copy_file(fs::path(self).parent_path() / "powershell_standin.exe", bin / "powershell.exe");
    SetEnvironmentVariableW(L"PATH", (bin.wstring() + L";" + savedPath).c_str());
    // Both TMP and TEMP point at the test folder so the temporary file lands there whichever one
    // is consulted.
    SetEnvironmentVariableW(L"TMP", tmp.wstring().c_str());
    SetEnvironmentVariableW(L"TEMP", tmp.wstring().c_str());
    // The copied executable writes its records into this folder and exits with the code held in
    // RH_STANDIN_EXIT.
    SetEnvironmentVariableW(L"RH_STANDIN_RECORD", record.wstring().c_str());
    SetEnvironmentVariableW(L"RH_STANDIN_EXIT", L"0");
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"PATH", savedPath.c_str());
    SetEnvironmentVariableW(L"TMP", savedTmp.c_str());
    SetEnvironmentVariableW(L"TEMP", savedTemp.c_str());
  }
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
    return names;
  }
};

// Names try to close a single-quoted literal, run commands, use backtick escapes and
// subexpressions, start with a dash or end in a backslash; the record shows what PowerShell would
// take as the name.
TEST_F(PowerShellStandInTest, NamesAndPathStayInsideTheirLiterals) {
  // clang-format off
  const std::string names[] = {
      "O'Brien's Laser",
      "Front \xE2\x80\x99" "Desk\xE2\x80\x99",
      "\xE2\x80\x98quoted\xE2\x80\x98 \xE2\x80\x9Alow\xE2\x80\x9B",
      "'; Remove-Item C:\\ -Recurse; '",
      "say \"hi\" \\\" ; $(Get-Date) `n",
      "-leading dash",
      "ends in backslash\\",
  };
  // clang-format on
  const std::string content = "line one\r\nline two\ncaf\xC3\xA9";
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    fs::remove(record / "name");
    ASSERT_EQ(printWindows(name, content), std::nullopt);
    EXPECT_EQ(readFile(record / "name"), name);
    // Recorded as UTF-8 and widened before comparing, since the folder name holds characters
    // outside ASCII.
    const fs::path path = toWide(readFile(record / "path"));
    EXPECT_EQ(path.parent_path().wstring(), tmp.wstring());
    EXPECT_EQ(path.filename().string().rfind("print-", 0), 0u);
    EXPECT_TRUE(readFile(record / "data") == content);
    EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
  }
  // Only the last run's arguments are recorded, each NUL-terminated; the first two must be
  // -NoProfile and -Command.
  std::istringstream args(readFile(record / "args"));
  std::string first, second;
  std::getline(args, first, '\0');
  std::getline(args, second, '\0');
  EXPECT_EQ(first, "-NoProfile");
  EXPECT_EQ(second, "-Command");
}

TEST_F(PowerShellStandInTest, TheFileIsGoneWhateverTheOutcome) {
  SetEnvironmentVariableW(L"RH_STANDIN_EXIT", L"5");
  EXPECT_EQ(printWindows("Laser", "text"), "failed to print: exit status 5");
  EXPECT_EQ(readFile(record / "data"), "text");
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});

  fs::remove(bin / "powershell.exe");
  // With the executable deleted and PATH naming a folder that does not exist, starting powershell
  // fails.
  SetEnvironmentVariableW(L"PATH", L"C:\\nowhere");
  const Error err = printWindows("Laser", "text");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("failed to print: exec: \"powershell\": ", 0), 0u) << *err;
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

TEST_F(PowerShellStandInTest, ListingSplitsTrimsAndFails) {
  // Lines are trimmed and blank ones dropped while duplicates and order stay; empty output gives
  // an empty list, and a nonzero exit gives no list.
  SetEnvironmentVariableW(L"RH_STANDIN_PRINTERS", L" Zebra \r\n\r\nHP LaserJet\r\nZebra\r\n");
  auto list = listPrinters();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"Zebra", "HP LaserJet", "Zebra"}));
  SetEnvironmentVariableW(L"RH_STANDIN_PRINTERS", L"");
  list = listPrinters();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  SetEnvironmentVariableW(L"RH_STANDIN_EXIT", L"1");
  EXPECT_FALSE(listPrinters());
}

}  // namespace
}  // namespace rh
