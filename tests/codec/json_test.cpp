/*
 * Tests the JSON codec in both directions. Encoding covers string escaping, number formatting, key
 * order of Map against Record, and the indented layout. Decoding covers decodeFirst, the depth
 * limit, and FieldReader, which fills named fields from a decoded document. FieldReader tries the
 * exact key first and then any key in other case, records a type error for a failed field, and
 * still fills the others. Most tests loop over a table of cases and tag each failure with its
 * input text.
 */
#include <gtest/gtest.h>

#include "codec/json.hpp"

namespace rh::json {
namespace {

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  // clang-format off
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"nl\n cr\r tab\t", R"("nl\n cr\r tab\t")"},
      {std::string("nul\0bel\x07", 8), R"("nul\u0000bel\u0007")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x9A\x80", "\"caf\xC3\xA9 \xF0\x9F\x9A\x80\""},
      {"bad\xFF\xC3(", R"("bad\ufffd\ufffd(")"},
      {"\xC0\xAF overlong", R"("\ufffd\ufffd overlong")"},
      {"\xED\xA0\x80 surrogate", R"("\ufffd\ufffd\ufffd surrogate")"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonEncode, MapKeysInByteOrderRecordsInFieldOrder) {
  Map m;
  m["success"] = false;
  m["error"] = "x";
  m["Zed"] = 1;
  m["\xC3\xA9"] = 2;
  // Map orders keys by raw bytes: 'Z' (0x5A) comes before lowercase letters, and the two-byte é,
  // whose first byte is 0xC3, sorts last.
  EXPECT_EQ(encode(m), R"({"Zed":1,"error":"x","success":false,"é":2})");

  // Record keeps the order fields were assigned, and an empty Map::object() encodes as {}.
  Record r;
  r["success"] = true;
  r["printers"] = Map::object();
  r["count"] = 0;
  EXPECT_EQ(encode(r), R"({"success":true,"printers":{},"count":0})");
}

TEST(JsonEncode, NumbersAsADoubleRelayWritesThem) {
  EXPECT_EQ(formatDouble(42), "42");
  EXPECT_EQ(formatDouble(-0.5), "-0.5");
  EXPECT_EQ(formatDouble(1e21), "1e+21");
  EXPECT_EQ(formatDouble(1e20), "100000000000000000000");
  EXPECT_EQ(formatDouble(0.0000001), "1e-7");
  EXPECT_EQ(formatDouble(9007199254740993.0), "9007199254740992");
}

// Layout uses a two-space indent per level and a space after each colon. Empty objects and arrays
// stay on one line as {} and [], and the escape for '<' still applies in a nested record.
TEST(JsonEncode, IndentedLayout) {
  Record r;
  r["enabled"] = false;
  r["registered_printers"] = Record::object();
  r["list"] = Record::array();
  r["proxy"] = Record{{"listen_port", 9100}, {"printer_code", "a<b"}};
  EXPECT_EQ(encodeIndented(r),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"registered_printers\": {},\n"
            "  \"list\": [],\n"
            "  \"proxy\": {\n"
            "    \"listen_port\": 9100,\n"
            "    \"printer_code\": \"a\\u003cb\"\n"
            "  }\n"
            "}");
}

// Only the leading value is parsed and trailing text is ignored. Empty, truncated or non-JSON
// input fails. A nesting of 100 passes while 5000 fails with the depth message, so the limit lies
// between them.
TEST(JsonDecode, FirstValueOnlyAndReaderErrors) {
  auto v = decodeFirst(R"({"a":1} trailing {garbage)");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(decodeFirst("").ok());
  EXPECT_FALSE(decodeFirst("{\"a\":").ok());
  EXPECT_FALSE(decodeFirst("nope").ok());
  EXPECT_TRUE(decodeFirst(std::string(100, '[') + std::string(100, ']')).ok());
  auto deep = decodeFirst(std::string(5000, '[') + std::string(5000, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "exceeded max depth");
}

// "printer_name" matches exactly and wins over "Printer_Name". "RAW_DATA" is found
// case-insensitively for "raw_data". A null value leaves flag at its prior true, and an integer
// fills the int64 port.
TEST(JsonDecode, RecordFieldsMatchExactThenCaseInsensitive) {
  std::string printer, data;
  bool flag = true;
  std::int64_t port = 7;
  auto err = decodeRecord(R"({"Printer_Name":"P1","printer_name":"exact","RAW_DATA":"QQ==","flag":null,"port":9100})",
                          [&](FieldReader& r) {
                            r.read("printer_name", printer);
                            r.read("raw_data", data);
                            r.read("flag", flag);
                            r.read("port", port);
                          });
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(printer, "exact");
  EXPECT_EQ(data, "QQ==");
  EXPECT_TRUE(flag);  // null leaves the field alone
  EXPECT_EQ(port, 9100);
}

// The int64 field rejects a string, a fraction, exponent form and a value beyond its range, but
// accepts -5. The string map rejects a nested object value. In every case "s" still reads as "ok".
TEST(JsonDecode, WrongTypesFailButOtherFieldsAreRead) {
  struct Case {
    const char* body;
    bool wantError;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"n":"9100","s":"ok"})", true},   {R"({"n":1.5,"s":"ok"})", true},
      {R"({"n":1e3,"s":"ok"})", true},      {R"({"n":18446744073709551615,"s":"ok"})", true},
      {R"({"n":-5,"s":"ok"})", false},      {R"({"s":"ok","m":{"a":1}})", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::int64_t n = 0;
    std::string s;
    std::map<std::string, std::string> m;
    auto err = decodeRecord(c.body, [&](FieldReader& r) {
      r.read("n", n);
      r.read("s", s);
      r.read("m", m);
    });
    EXPECT_EQ(err.has_value(), c.wantError) << c.body << " -> " << err.value_or("");
    EXPECT_EQ(s, "ok") << c.body;
  }
}

// Arrays and strings at top level are errors, while null is treated like an empty object.
TEST(JsonDecode, TopLevelMustBeAnObjectOrNull) {
  auto none = [](FieldReader&) {};
  EXPECT_NE(decodeRecord("[1,2]", none), std::nullopt);
  EXPECT_NE(decodeRecord("\"text\"", none), std::nullopt);
  EXPECT_EQ(decodeRecord("null", none), std::nullopt);
  EXPECT_EQ(decodeRecord("{}", none), std::nullopt);
}

}  // namespace
}  // namespace rh::json

namespace rh::json {
namespace {

// take moves the string out and leaves the document's value empty, while read copies it. The
// lowercase "key" finds "Key". A take into a string from a number marks the reader as failed.
TEST(JsonDecode, TakeMovesTextOutAndReadCopies) {
  auto doc = decode(R"({"raw_data":"QUJD","Key":"x","n":1,"list":[{"a":"b"}],"dup":1,"dup":2})");
  ASSERT_TRUE(doc.ok());
  Map& value = doc->value;
  EXPECT_EQ(value["list"][0]["a"], "b");
  EXPECT_EQ(value["dup"], 2);  // a repeated key keeps its last value
  FieldReader reader(*doc);
  std::string data, key;
  reader.take("raw_data", data);
  reader.read("key", key);
  EXPECT_EQ(data, "QUJD");
  EXPECT_EQ(key, "x");
  EXPECT_EQ(value["raw_data"], "");  // moved out, not copied
  EXPECT_EQ(value["Key"], "x");
  std::string wrong;
  reader.take("n", wrong);
  EXPECT_FALSE(reader.ok());
}

// Numbers no double can hold, in members nobody reads, must not cost the
// body; a member that reads one gets nothing, as for a wrong type.
TEST(JsonDecode, NumbersBeyondADoubleFailOnlyTheMemberThatReadsThem) {
  const std::string huge(100000, '7');
  const struct {
    std::string body;
    bool readN;
  } cases[] = {
      {R"({"s":"ok","x":1e400})", false},           {R"({"s":"ok","x":[-1e99999, {"y": 2.5e308}]})", false},
      {"{\"x\":" + huge + ",\"s\":\"ok\"}", false}, {R"({"s":"ok","n":1e400})", true},
      {"{\"n\":-" + huge + ",\"s\":\"ok\"}", true},
  };
  // Overflowing literals in unread members, even nested in arrays and objects, leave no error.
  // Reading one into n reports an error and leaves n at 0.
  for (const auto& c : cases) {
    std::string s;
    std::int64_t n = 0;
    auto err = decodeRecord(c.body, [&](FieldReader& r) {
      r.read("s", s);
      r.read("n", n);
    });
    EXPECT_EQ(s, "ok") << c.body.substr(0, 40);
    EXPECT_EQ(n, 0) << c.body.substr(0, 40);
    EXPECT_EQ(err.has_value(), c.readN) << c.body.substr(0, 40) << " -> " << err.value_or("");
  }
  // Positions in a later error stay those of the text as sent.
  auto bad = decodeFirst(R"({"x":1e400,"y":})");
  ASSERT_FALSE(bad.ok());
  // Column 16 is the '}' in the text as written, so the 1e400 literal does not shift later
  // positions.
  EXPECT_NE(bad.error().find("column 16"), std::string::npos) << bad.error();
  // Numbers around an overflowing one keep their values.
  auto mixed = decodeFirst(R"([1, 1e999, "9e999", -2.5, 18446744073709551615])");
  ASSERT_TRUE(mixed.ok());
  // The overflowing number re-encodes as null, a quoted number stays a string, and
  // 18446744073709551615 keeps its exact digits rather than passing through a double.
  EXPECT_EQ(encode(*mixed), R"([1,null,"9e999",-2.5,18446744073709551615])");
}

// Without the exact name, the key in other case that came last wins, not
// the first in byte order.
TEST(JsonDecode, OfKeysInOtherCaseTheLastInTheTextWins) {
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"PRINTER_NAME":"a","Printer_Name":"b"})", "b"},
      {R"({"Printer_Name":"a","PRINTER_NAME":"b","printer_Name":"c"})", "c"},
      {R"({"Printer_Name":"a","printer_name":"exact","PRINTER_NAME":"b"})", "exact"},
      {R"({"inner":{"PRINTER_NAME":"x","Printer_Name":"y"}})", "y"},
  };
  // An exact key beats every other-case key, and otherwise the last other-case key in the text
  // wins. The same rule holds inside a nested object read through readObject.
  for (const auto& c : cases) {
    std::string printer;
    auto err = decodeRecord(c.body, [&](FieldReader& r) {
      r.read("printer_name", printer);
      r.readObject("inner", [&](FieldReader& in) { in.read("printer_name", printer); });
    });
    EXPECT_EQ(err, std::nullopt) << c.body;
    EXPECT_EQ(printer, c.want) << c.body;
  }
  // A table keeps keys that differ in case apart.
  std::map<std::string, std::string> table;
  // Reading into a std::map keeps every key as written, so "HP" and "hp" stay separate.
  auto err = decodeRecord(R"({"t":{"HP":"1","hp":"2"}})", [&](FieldReader& r) { r.read("t", table); });
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"HP", "1"}, {"hp", "2"}}));
}

}  // namespace
}  // namespace rh::json
