// The configuration store against real files in a private folder: exact
// bytes written, reading any layout, the token at rest, damaged files and
// concurrent changes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "cloud/cloud_config.hpp"
#include "cloud/file_io.hpp"
#include "cloud/secret_box.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace rh::cloud;
using rh::test::readFile;
using rh::test::writeFile;

namespace {

// The exact bytes a first start writes: two-space indent, members in a fixed order, no trailing
// newline, an empty client ID and a zero expiry time.
const std::string kDefaults =
    "{\n"
    "  \"enabled\": false,\n"
    "  \"cloud_url\": \"http://127.0.0.1/calderine/DeskCourier/cloud\",\n"
    "  \"client_id\": \"\",\n"
    "  \"registered_printers\": {},\n"
    "  \"user_session\": {\n"
    "    \"logged_in\": false,\n"
    "    \"user_id\": 0,\n"
    "    \"user_email\": \"\",\n"
    "    \"user_name\": \"\",\n"
    "    \"user_role\": \"\",\n"
    "    \"session_token\": \"\",\n"
    "    \"expires_at\": \"0001-01-01T00:00:00Z\"\n"
    "  },\n"
    "  \"proxy\": {\n"
    "    \"enabled\": false,\n"
    "    \"listen_port\": 9100,\n"
    "    \"printer_code\": \"\"\n"
    "  }\n"
    "}";

// Each search resumes past the inserted text, so a `to` containing `from` is not matched again.
// Replacing "a" with "ab" in "aa" gives "aba" at 0, resumes at 2 to give "abab", resumes at 4 and
// stops.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// The protected token is sealed afresh each time; golden bytes name it <protected>.
std::string maskToken(const std::string& file) {
  // Only a token with the rhp1: prefix and base64 characters is masked, so a token left in the
  // clear stays visible and fails the comparison.
  static const std::regex token("\"session_token\": \"rhp1:[A-Za-z0-9+/=]+\"");
  return std::regex_replace(file, token, "\"session_token\": \"<protected>\"");
}

class StoreTest : public ::testing::Test {
 protected:
  rh::test::TempDir dir;
  fs::path file = dir / "relayharbor.config.json";

  // Every entry in the folder except the configuration itself: temporary files, set-aside copies,
  // anything a store left behind.
  std::vector<fs::path> others() const {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path() != file) v.push_back(e.path());
    return v;
  }
};

TEST_F(StoreTest, FirstStartWritesTheDefaultsThenSecondStartAddsAClientIdOnce) {
  {
    CloudConfigStore store(file);
    // The first load writes the defaults but leaves the client ID empty; only the next load fills
    // it in.
    store.load();
    EXPECT_EQ(readFile(file), kDefaults);
    EXPECT_EQ(store.snapshot().ClientID, "");
  }
  std::string id;
  {
    CloudConfigStore store(file);
    store.load();
    id = store.snapshot().ClientID;
    // 32 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_EQ(readFile(file), replaceAll(kDefaults, "\"client_id\": \"\"", "\"client_id\": \"" + id + "\""));
  }
  // With an ID present the file is left exactly as it is, whatever its layout.
  const std::string compact = "{\"client_id\":\"" + id + "\",\"cloud_url\":\"http://127.0.0.1:1/x\"}";
  // A compact layout with a different cloud URL shows that a file which already has an ID is
  // neither reformatted nor rewritten.
  writeFile(file, compact);
  CloudConfigStore store(file);
  store.load();
  EXPECT_EQ(readFile(file), compact);
  EXPECT_EQ(store.snapshot().ClientID, id);
  EXPECT_TRUE(others().empty());
  // Two IDs in a row differ, so the ID is not a fixed value.
  EXPECT_NE(generateClientID(), generateClientID());
}

TEST_F(StoreTest, FullRecordIsWrittenByteForByteAndReadBack) {
  CloudConfig c;
  c.Enabled = true;
  c.CloudURL = "http://127.0.0.1:8080/cloud";
  c.ClientID = "00112233445566778899aabbccddeeff";
  c.RegisteredPrinters = {
      {"Zebra <Front> & Co", "PC-3"}, {"\xC3\x89pson Kitchen", "PC-2"}, {"Bar", "PC-1"}, {"alpha", "PC-4"}};
  c.Session.LoggedIn = true;
  // One more than 2^53, which a double cannot hold exactly, so the value must round-trip as an
  // integer.
  c.Session.UserID = 9007199254740993;
  c.Session.UserEmail = "ann@example.test";
  c.Session.UserName = "Ann \"A\" Lee";
  c.Session.UserRole = "admin";
  c.Session.SessionToken = "tok-123";
  c.Session.ExpiresAt = *rh::parseRFC3339("2026-03-01T10:00:00.500+05:30");
  // Enabled, listen port and printer code, in that order.
  c.Proxy = {true, 9200, "PC-1"};

  CloudConfigStore store(file);
  ASSERT_EQ(store.update([&](CloudConfig& r) { r = c; }), std::nullopt);
  EXPECT_EQ(maskToken(readFile(file)),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"cloud_url\": \"http://127.0.0.1:8080/cloud\",\n"
            "  \"client_id\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"registered_printers\": {\n"
            "    \"Bar\": \"PC-1\",\n"
            "    \"Zebra \\u003cFront\\u003e \\u0026 Co\": \"PC-3\",\n"
            "    \"alpha\": \"PC-4\",\n"
            "    \"\xC3\x89pson Kitchen\": \"PC-2\"\n"
            "  },\n"
            "  \"user_session\": {\n"
            "    \"logged_in\": true,\n"
            "    \"user_id\": 9007199254740993,\n"
            "    \"user_email\": \"ann@example.test\",\n"
            "    \"user_name\": \"Ann \\\"A\\\" Lee\",\n"
            "    \"user_role\": \"admin\",\n"
            "    \"session_token\": \"<protected>\",\n"
            "    \"expires_at\": \"2026-03-01T10:00:00.5+05:30\"\n"
            "  },\n"
            "  \"proxy\": {\n"
            "    \"enabled\": true,\n"
            "    \"listen_port\": 9200,\n"
            "    \"printer_code\": \"PC-1\"\n"
            "  }\n"
            "}");

  CloudConfigStore again(file);
  again.load();
  const CloudConfig got = again.snapshot();
  EXPECT_EQ(got.RegisteredPrinters, c.RegisteredPrinters);
  EXPECT_EQ(got.Session.SessionToken, "tok-123");
  EXPECT_EQ(got.Session.UserName, c.Session.UserName);
  EXPECT_EQ(rh::formatRFC3339(got.Session.ExpiresAt), "2026-03-01T10:00:00.5+05:30");
  EXPECT_EQ(got.Session.UserID, c.Session.UserID);
  EXPECT_EQ(got.Proxy.ListenPort, 9200);
}

TEST_F(StoreTest, ExpiryKeepsItsOffsetAndFraction) {
  const struct {
    const char* in;
    const char* written;
  } cases[] = {
      {"2026-12-15T14:03:07Z", "2026-12-15T14:03:07Z"},
      {"2026-12-15T14:03:07-08:00", "2026-12-15T14:03:07-08:00"},
      {"2026-12-15T14:03:07.123456789+01:00", "2026-12-15T14:03:07.123456789+01:00"},
      {"2026-12-15T14:03:07.120000+00:00", "2026-12-15T14:03:07.12Z"},
  };
  // Each case shows the same rule: a nine-digit fraction survives, trailing zeros of the fraction
  // are dropped, and a zero offset is written as Z.
  for (const auto& tc : cases) {
    writeFile(file, std::string("{\"client_id\":\"c\",\"user_session\":{\"expires_at\":\"") + tc.in + "\"}}");
    CloudConfigStore store(file);
    store.load();
    // The file already has a client ID, so the load leaves it untouched; only this explicit save
    // rewrites it.
    ASSERT_EQ(store.save(), std::nullopt);
    EXPECT_NE(readFile(file).find(std::string("    \"expires_at\": \"") + tc.written + "\"\n"), std::string::npos)
        << tc.in << "\n"
        << readFile(file);
  }
}

TEST_F(StoreTest, ReadsAnyLayoutAndLeavesWrongTypesAndMissingMembersZero) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"null table", "{\"client_id\":\"c\",\"registered_printers\":null,\"cloud_url\":\"u\"}"},
      {"missing table", "{\"client_id\":\"c\",\"cloud_url\":\"u\"}"},
  };
  for (const auto& tc : cases) {
    // A null table and an absent one both load as an empty map.
    writeFile(file, tc.text);
    CloudConfigStore store(file);
    store.load();
    EXPECT_TRUE(store.snapshot().RegisteredPrinters.empty()) << tc.name;
    // The update shows the table accepts writes, not just that it is empty.
    store.update([](CloudConfig& c) { c.RegisteredPrinters["P"] = "X"; });  // the table takes writes
    EXPECT_EQ(store.printerTable().at("P"), "X") << tc.name;
  }

  // Wrong types stay zero, the rest is read; keys match regardless of case;
  // unknown members are ignored; a missing cloud_url is not defaulted.
  writeFile(file,
            "{ \"CLIENT_ID\" : \"c\" ,\n\"Enabled\":\"yes\", \"unknown\": [1, {\"a\": 2}],\n"
            "\"registered_printers\": {\"A\": \"1\", \"B\": 2},\n"
            "\"user_session\": {\"logged_in\": true, \"user_id\": \"42\", \"User_Email\": \"e@x.test\", "
            "\"expires_at\": 5},\n"
            "\"proxy\": {\"listen_port\": \"9100\", \"printer_code\": \"PC\", \"enabled\": true}}");
  // Enabled and user_id are strings, B maps to a number, expires_at is a number and listen_port is
  // a string, so each of these stays zero or empty. CLIENT_ID and User_Email still match their
  // members.
  CloudConfigStore store(file);
  store.load();
  const CloudConfig c = store.snapshot();
  EXPECT_EQ(c.ClientID, "c");
  EXPECT_FALSE(c.Enabled);
  // With a client ID present the file is taken as it is, so the missing cloud URL stays empty
  // instead of taking the default.
  EXPECT_EQ(c.CloudURL, "");
  EXPECT_EQ(c.RegisteredPrinters, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_TRUE(c.Session.LoggedIn);
  EXPECT_EQ(c.Session.UserID, 0);
  EXPECT_EQ(c.Session.UserEmail, "e@x.test");
  EXPECT_TRUE(c.Session.ExpiresAt.isZero());
  EXPECT_EQ(c.Proxy.ListenPort, 0);
  EXPECT_EQ(c.Proxy.PrinterCode, "PC");
  EXPECT_TRUE(c.Proxy.Enabled);
}

TEST_F(StoreTest, AFileThatIsNotAConfigurationIsKeptAsideAndTheDefaultsTakeOver) {
  // Text that is not JSON, an empty file and a JSON array instead of an object are all handled as
  // damaged.
  for (const std::string& damaged : {std::string("enabled = true\n"), std::string(""), std::string("[1, 2]")}) {
    // Clears the copy kept by the previous case, so exactly one copy is there to check.
    for (const auto& p : others()) fs::remove(p);
    writeFile(file, damaged);
    CloudConfigStore store(file);
    store.load();

    const auto kept = others();
    ASSERT_EQ(kept.size(), 1u) << damaged;
    // The suffix is a compact UTC time stamp: eight date digits, T, six time digits, Z.
    EXPECT_TRUE(
        std::regex_match(kept[0].filename().string(), std::regex(R"(relayharbor\.config\.json\.damaged-\d{8}T\d{6}Z)")))
        << kept[0];
    EXPECT_EQ(readFile(kept[0]), damaged);
    const CloudConfig c = store.snapshot();
    EXPECT_EQ(c.CloudURL, "http://127.0.0.1/calderine/DeskCourier/cloud");
    EXPECT_EQ(c.Proxy.ListenPort, 9100);
    EXPECT_EQ(c.ClientID.size(), 32u);
    // The defaults are then written with a newly made ID, as on a first start.
    EXPECT_EQ(readFile(file), replaceAll(kDefaults, "\"client_id\": \"\"", "\"client_id\": \"" + c.ClientID + "\""));
  }
}

// Such a file was once set aside whole as damaged.
TEST_F(StoreTest, HugeNumbersAndCaseVariantKeysCostNothingButTheirMember) {
  // The input holds a 100000-digit number, values beyond the range of a double, and case variants
  // of the same key. The later variant wins, giving "later" and "B", and the out-of-range
  // listen_port reads as zero.
  const std::string text = "{\"client_id\":\"c\",\"CLOUD_URL\":\"first\",\"extra\":" + std::string(100000, '9') +
                           ",\"junk\":[-1e400],\"proxy\":{\"listen_port\":1e400,\"PRINTER_CODE\":\"A\","
                           "\"Printer_Code\":\"B\"},\"Cloud_Url\":\"later\"}";
  writeFile(file, text);
  CloudConfigStore store(file);
  store.load();
  // Nothing is set aside as damaged.
  EXPECT_TRUE(others().empty());
  const CloudConfig c = store.snapshot();
  EXPECT_EQ(c.ClientID, "c");
  EXPECT_EQ(c.CloudURL, "later");
  EXPECT_EQ(c.Proxy.ListenPort, 0);
  EXPECT_EQ(c.Proxy.PrinterCode, "B");
  EXPECT_EQ(readFile(file), text);  // read as it is, not rewritten
}

TEST_F(StoreTest, TheSessionTokenIsNeverInTheClearOnDisk) {
  CloudConfigStore store(file);
  store.update([](CloudConfig& c) {
    c.ClientID = "c";
    c.Session.LoggedIn = true;
    c.Session.SessionToken = "secret-token-value";
  });
  const std::string onDisk = readFile(file);
  EXPECT_EQ(onDisk.find("secret-token-value"), std::string::npos);
  // The sealed form starts with the rhp1: prefix.
  EXPECT_NE(onDisk.find("\"session_token\": \"rhp1:"), std::string::npos);

  CloudConfigStore again(file);
  again.load();
  EXPECT_EQ(again.snapshot().Session.SessionToken, "secret-token-value");
  // A token that is already sealed needs no migration, so the load leaves the file byte for byte.
  EXPECT_EQ(readFile(file), onDisk);  // nothing to migrate: not rewritten

  // An empty token stays empty.
  auto out = secret::protect("");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "");
}

TEST_F(StoreTest, APlainTokenFromAnOlderFileIsReadAndProtectedAtOnce) {
  // A token without the prefix is read as plain text.
  writeFile(file,
            "{\"client_id\":\"c\",\"registered_printers\":{\"P\":\"X\"},"
            "\"user_session\":{\"logged_in\":true,\"user_id\":7,\"session_token\":\"old-plain-token\"}}");
  CloudConfigStore store(file);
  store.load();
  EXPECT_EQ(store.snapshot().Session.SessionToken, "old-plain-token");
  // The load itself has already rewritten the file, with the token sealed and the other members
  // kept.
  const std::string onDisk = readFile(file);
  EXPECT_EQ(onDisk.find("old-plain-token"), std::string::npos);
  EXPECT_NE(onDisk.find("\"session_token\": \"rhp1:"), std::string::npos);
  EXPECT_NE(onDisk.find("\"P\": \"X\""), std::string::npos);
}

TEST_F(StoreTest, ATokenThatCannotBeOpenedHereLoadsAsSignedOut) {
  CloudConfigStore store(file);
  store.update([](CloudConfig& c) {
    c.ClientID = "c";
    c.CloudURL = "http://127.0.0.1:9/cloud";
    c.RegisteredPrinters["P"] = "X";
    // LoggedIn, user ID, email, name, role, token and expiry, in that order.
    c.Session = {true, 7, "e@x.test", "Ann", "user", "tok", *rh::parseRFC3339("2030-01-01T00:00:00Z")};
  });
  // A sealed value from elsewhere: same form, but it does not open here.
  std::string text = readFile(file);
  // The five prefix characters plus three lands inside the sealed payload. Swapping that character
  // for A or B keeps the base64 form but changes the bytes, so the value no longer opens.
  const auto at = text.find("rhp1:") + 8;
  text[at] = text[at] == 'A' ? 'B' : 'A';
  writeFile(file, text);

  CloudConfigStore again(file);
  again.load();
  const CloudConfig c = again.snapshot();
  // The whole session is cleared, not only the token, while the cloud URL and the printers
  // survive.
  EXPECT_FALSE(c.Session.LoggedIn);
  EXPECT_EQ(c.Session.UserID, 0);
  EXPECT_EQ(c.Session.UserEmail, "");
  EXPECT_EQ(c.Session.SessionToken, "");
  EXPECT_TRUE(c.Session.ExpiresAt.isZero());
  EXPECT_EQ(c.CloudURL, "http://127.0.0.1:9/cloud");
  EXPECT_EQ(c.RegisteredPrinters.at("P"), "X");
  // Malformed base64 after the prefix also fails to open.
  EXPECT_EQ(secret::unprotect("rhp1:not base64!"), std::nullopt);
}

TEST_F(StoreTest, ConcurrentChangesAndSavesLoseNothingAndNeverTearTheFile) {
  CloudConfigStore store(file);
  store.load();
  // 8 threads of 40 updates each.
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    // Every read of the file, at any moment, is one whole configuration.
    while (!done) {
      auto got = readWholeFile(file, kMaxConfigFileBytes);
      ASSERT_TRUE(got.ok() && got->has_value()) << got.status().value_or("missing");
      const std::string& text = **got;
      ASSERT_FALSE(text.empty());
      // The file is written without a trailing newline, so a whole file ends with the closing
      // brace.
      ASSERT_EQ(text.back(), '}');
      ASSERT_TRUE(nlohmann::json::accept(text)) << text;
      const CloudConfig snap = store.snapshot();
      // Each update adds one new printer and raises the port by one in the same change. Any
      // snapshot must therefore show port minus 9100 equal to the printer count, and a
      // half-applied update would break that.
      ASSERT_EQ(static_cast<std::size_t>(snap.Proxy.ListenPort - 9100), snap.RegisteredPrinters.size());
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        rh::Error err = store.update([&](CloudConfig& c) {
          c.RegisteredPrinters["p" + std::to_string(t) + "-" + std::to_string(i)] = "code";
          ++c.Proxy.ListenPort;
        });
        EXPECT_EQ(err, std::nullopt);
        // Every fifth update also saves explicitly, so explicit saves race with updates too.
        if (i % 5 == 0) {
          EXPECT_EQ(store.save(), std::nullopt);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);

  CloudConfigStore again(file);
  again.load();
  const CloudConfig c = again.snapshot();
  // 8 times 40 gives 320 distinct printers and a port of 9420, which shows no update was lost.
  EXPECT_EQ(c.RegisteredPrinters.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(c.Proxy.ListenPort, 9100 + kThreads * kEach);
  EXPECT_TRUE(others().empty());  // no temporary file left behind
}

TEST_F(StoreTest, GetClientIdGeneratesAndSavesOnlyWhenEmpty) {
  CloudConfigStore store(file);
  store.load();  // first start: no ID yet
  // The first call makes and saves an ID; the second call returns the same ID.
  const std::string id = store.getClientID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(readFile(file).find("\"client_id\": \"" + id + "\""), std::string::npos);
  EXPECT_EQ(store.getClientID(), id);
}

TEST_F(StoreTest, InitCloudFeatureStartsWhatTheSettingsAskFor) {
  const struct {
    const char* file;
    bool polls, proxies;
  } cases[] = {
      {"{\"client_id\":\"c\",\"enabled\":true,\"registered_printers\":{\"P\":\"X\"}}", true, false},
      {"{\"client_id\":\"c\",\"enabled\":true,\"registered_printers\":{}}", false, false},
      {"{\"client_id\":\"c\",\"enabled\":false,\"registered_printers\":{\"P\":\"X\"},\"proxy\":{\"enabled\":true}}",
       false, true},
  };
  // Polling needs the cloud enabled and at least one registered printer. The proxy starts on its
  // own setting, even with the cloud disabled.
  for (const auto& tc : cases) {
    writeFile(file, tc.file);
    int polls = 0, proxies = 0;
    CloudConfigStore store(file);
    // The first callback counts polling starts, the second counts proxy starts.
    initCloudFeature(store, {[&] { ++polls; }, [&] { ++proxies; }});
    EXPECT_EQ(polls, tc.polls ? 1 : 0) << tc.file;
    EXPECT_EQ(proxies, tc.proxies ? 1 : 0) << tc.file;
  }
}

TEST(ConfigPath, IsBesideTheRunningExecutable) {
  const fs::path p = getConfigPath();
  EXPECT_EQ(p.filename(), "relayharbor.config.json");
  // The folder of the configuration path must hold this test's executable, with or without the
  // .exe suffix.
  EXPECT_TRUE(fs::exists(p.parent_path() / "cloud_store_test") || fs::exists(p.parent_path() / "cloud_store_test.exe"))
      << p;
}

}  // namespace
