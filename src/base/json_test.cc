#include "base/json.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(WriteJson, KeepsKeyOrderAndEscapesMarkupCharacters) {
  ojson v;
  v["id"] = "x";
  v["artist"] = "<b>Tom & Jerry</b>";
  v["a"] = 1;
  EXPECT_EQ(
      writeJson(v),
      "{\"id\":\"x\",\"artist\":\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\",\"a\":1}");
}

TEST(WriteJson, ReplacesInvalidUtf8AndEscapesLineSeparators) {
  ojson v = std::string("a\xff") + "\xe2\x80\xa8";
  EXPECT_EQ(writeJson(v), "\"a\xef\xbf\xbd\\u2028\"");
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(ParseJson, ReadsDocumentsAndWordsSyntaxErrorsLikeADecoder) {
  auto ok = parseJson("{\"a\":\"Caf\xe9\"}");  // a Latin-1 byte inside a string
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ((*ok)["a"], "Caf\xef\xbf\xbd");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{\"recordings\": [", "unexpected end of JSON input"},
      {"<html>Bad Gateway</html>", "invalid character '<' looking for beginning of value"},
      {"  oops", "invalid character 'o' looking for beginning of value"},
      {"{\"a\":'x'}", "invalid character '\\'' looking for beginning of value"},
      // what was expected where reading stopped
      {"{\"a\":1}x", "invalid character 'x' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":\"\\q\"}", "invalid character 'q' in string escape code"},
      // the end of the input reads as a space
      {"[tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"\xe9t\xe9", "invalid character 'é' looking for beginning of value"},  // a Latin-1 byte
      // bytes after the value, whatever they are
      {std::string("{\"a\":1}\0junk", 12), "invalid character '\\x00' after top-level value"},
      {std::string("[\"a\0\"]", 6), "invalid character '\\x00' in string literal"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"[1e999]x", "invalid character 'x' after top-level value"},
      {"[01e999]", "invalid character '1' after array element"},
      {"[1e999e9]", "invalid character 'e' after array element"},
      {"[\"\\ud83d\"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(ParseJson, SurrogateEscapesThatAreNoPairReadAsReplacementCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"\\ud83d x\"", "\xEF\xBF\xBD x"},
      {"\"\\udc00\"", "\xEF\xBF\xBD"},
      {"\"\\uD83D\\uD83D\\uDE00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"\\ud83d\\u0041\"",
       "\xEF\xBF\xBD"
       "A"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\\\ud83d\"", "\\ud83d"},  // an escaped backslash, then letters
  };
  for (const auto& c : cases) {
    auto r = parseJson("{\"syncedLyrics\":" + c.in + ",\"n\":1}");
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ((*r)["syncedLyrics"], c.want) << c.in;
    EXPECT_EQ((*r)["n"], 1) << c.in;
  }
}

TEST(ParseJson, NumbersBeyondRangeFailOnlyWhereTheyAreRead) {
  auto r = parseJson("{\"a\":1e999,\"b\":[\"x\",-2E+400,1e-999],\"c\":7}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& doc = *r;
  EXPECT_EQ(doc["b"][0], "x");
  EXPECT_EQ(doc["c"], 7);
  EXPECT_EQ(readJsonNumber(doc["b"][2], "b").value(), 0.0);  // too small is 0, as in a decoder
  EXPECT_EQ(readJsonNumber(doc["a"], "a").error().text(),
            "json: cannot unmarshal number 1e999 into a");
  EXPECT_EQ(readJsonInteger(doc["b"][1], "b").error().text(),
            "json: cannot unmarshal number -2E+400 into b");
  EXPECT_EQ(jsonNumberText(doc["a"]), "1e999");
  EXPECT_FALSE(doc["a"].is_number());
  EXPECT_FALSE(doc["a"].is_string());
  // Written back, they are the numbers they were.
  EXPECT_EQ(writeJson(ojson(doc)), "{\"a\":1e999,\"b\":[\"x\",-2E+400,0.0],\"c\":7}");
}

TEST(ReadJsonNumber, NumbersAndWhatIsNoNumber) {
  auto doc = parseJson(
                 "{\"int\":-5,\"big\":18446744073709551615,\"float\":1.5,\"s\":\"5\","
                 "\"b\":true,\"n\":null,\"o\":{}}")
                 .value();
  struct Case {
    const char* key;
    std::string asDouble, asInteger;  // the value, or the error
  } cases[] = {
      {"int", "-5.0", "-5"},
      {"big", "1.8446744073709552e+19",
       "json: cannot unmarshal number 18446744073709551615 into x"},
      {"float", "1.5", "json: cannot unmarshal number 1.5 into x"},
      {"s", "json: cannot unmarshal string into x", "json: cannot unmarshal string into x"},
      {"b", "json: cannot unmarshal bool into x", "json: cannot unmarshal bool into x"},
      {"n", "0.0", "0"},
      {"o", "json: cannot unmarshal object into x", "json: cannot unmarshal object into x"},
  };
  for (const auto& c : cases) {
    auto d = readJsonNumber(doc[c.key], "x");
    EXPECT_EQ(d.ok() ? nlohmann::json(*d).dump() : d.error().text(), c.asDouble) << c.key;
    auto i = readJsonInteger(doc[c.key], "x");
    EXPECT_EQ(i.ok() ? std::to_string(*i) : i.error().text(), c.asInteger) << c.key;
  }
}

}  // namespace
}  // namespace tw
