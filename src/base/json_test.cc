/*
 * Checks the JSON reader and writer by exact results: the text written, the value read, or the
 * whole error message. Tables of cases go through parseJson, and where numbers matter the parsed
 * values go on to readJsonNumber, readJsonInteger or writeJson. Positions in "at byte N" count
 * from 1, while "cut short after N bytes" gives the length of the input. Messages are compared as
 * a whole, so a change of their wording has to be made here too.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// The keys are set as id, artist, a; a map sorted by key would write "a" first, so the expected
// text also proves the order of setting.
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
  // The byte 0xff can't occur in UTF-8 and becomes the three bytes of U+FFFD. The three bytes
  // after it are a valid U+2028, which is written as an escape instead.
  ojson v = std::string("a\xff") + "\xe2\x80\xa8";
  EXPECT_EQ(writeJson(v), "\"a\xef\xbf\xbd\\u2028\"");
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

TEST(ParseJson, ReadsDocumentsAndSaysWhereOneIsNoJson) {
  auto ok = parseJson("{\"a\":\"Caf\xe9\"}");  // a Latin-1 byte inside a string
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ((*ok)["a"], "Caf\xef\xbf\xbd");
  struct Case {
    // The input is a std::string because two cases hold a NUL byte, where a plain C string would
    // end. Their lengths are given by hand: 7 bytes of object, the NUL and "junk" make 12.
    std::string in, want;
  } cases[] = {
      {"", "empty document, no JSON value"},
      {"  \n", "empty document, no JSON value"},
      {"{\"recordings\": [", "JSON cut short after 16 bytes"},
      {"[tru", "JSON cut short after 4 bytes"},
      {"-", "JSON cut short after 1 bytes"},
      {"[\"\\ud83d\"", "JSON cut short after 9 bytes"},
      // where reading stopped, and the character there
      {"<html>Bad Gateway</html>", "invalid JSON at byte 1 ('<')"},
      {"  oops", "invalid JSON at byte 3 ('o')"},
      {"{\"a\":'x'}", "invalid JSON at byte 6 ('\\'')"},
      {"{\"a\":1}x", "invalid JSON at byte 8 ('x')"},
      {"{\"a\" 1}", "invalid JSON at byte 6 ('1')"},
      {"{\"a\":1,}", "invalid JSON at byte 8 ('}')"},
      {"[1 2]", "invalid JSON at byte 4 ('2')"},
      {"{\"a\":\"\\q\"}", "invalid JSON at byte 8 ('q')"},
      {"[\"a\tb\"]", "invalid JSON at byte 4 ('\\x09')"},
      {"\xe9t\xe9", "invalid JSON at byte 1 ('\xef\xbf\xbd')"},  // a Latin-1 byte, read as U+FFFD
      // bytes after the value, whatever they are
      {std::string("{\"a\":1}\0junk", 12), "invalid JSON at byte 8 ('\\x00')"},
      {std::string("[\"a\0\"]", 6), "invalid JSON at byte 4 ('\\x00')"},
      {"\xEF\xBB\xBF{}", "invalid JSON at byte 1 (a byte order mark)"},
      // a number beyond range keeps the place of what follows it
      {"[1e999]x", "invalid JSON at byte 8 ('x')"},
      {"[1e999, 2 3]", "invalid JSON at byte 11 ('3')"},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.in);
    // ASSERT leaves the test at once, so error() is not asked of a result that succeeded.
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
    // The member "n" after the string shows that replacing an escape leaves the rest of the
    // document readable.
    auto r = parseJson("{\"syncedLyrics\":" + c.in + ",\"n\":1}");
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ((*r)["syncedLyrics"], c.want) << c.in;
    EXPECT_EQ((*r)["n"], 1) << c.in;
  }
}

TEST(ParseJson, NumbersBeyondRangeFailOnlyWhereTheyAreRead) {
  // 1e999 and -2E+400 are too large for a double and stay as placeholders, while 1e-999 is merely
  // too small and reads as 0, which is why it is written back as 0.0.
  auto r = parseJson("{\"a\":1e999,\"b\":[\"x\",-2E+400,1e-999],\"c\":7}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& doc = *r;
  EXPECT_EQ(doc["b"][0], "x");
  EXPECT_EQ(doc["c"], 7);
  EXPECT_EQ(readJsonNumber(doc["b"][2], "b").value(), 0.0);  // too small is 0
  EXPECT_EQ(readJsonNumber(doc["a"], "a").error().text(),
            "a: expected a number, found 1e999 (out of range)");
  EXPECT_EQ(readJsonInteger(doc["b"][1], "b[1]").error().text(),
            "b[1]: expected an integer, found -2E+400 (out of range)");
  EXPECT_EQ(jsonNumberText(doc["a"]), "1e999");
  // A placeholder is neither a number nor a string to the library, so code that tests is_number()
  // doesn't take it for a usable value.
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
    // 18446744073709551615 is 2^64 - 1: a double takes it rounded, but it lies beyond the int64_t
    // maximum of 9223372036854775807.
    std::string asDouble, asInteger;  // the value, or the error
  } cases[] = {
      {"int", "-5.0", "-5"},
      {"big", "1.8446744073709552e+19",
       "x: expected an integer, found 18446744073709551615 (out of range)"},
      {"float", "1.5", "x: expected an integer, found 1.5"},
      {"s", "x: expected a number, found a string", "x: expected an integer, found a string"},
      {"b", "x: expected a number, found a boolean", "x: expected an integer, found a boolean"},
      {"n", "0.0", "0"},
      {"o", "x: expected a number, found an object", "x: expected an integer, found an object"},
  };
  for (const auto& c : cases) {
    auto d = readJsonNumber(doc[c.key], "x");
    // dump() writes a double with a fraction or an exponent, so -5 shows as "-5.0" and can't be
    // mistaken for an integer result.
    EXPECT_EQ(d.ok() ? nlohmann::json(*d).dump() : d.error().text(), c.asDouble) << c.key;
    auto i = readJsonInteger(doc[c.key], "x");
    EXPECT_EQ(i.ok() ? std::to_string(*i) : i.error().text(), c.asInteger) << c.key;
  }
}

// Nesting is refused before anything is built, at the first level past the bound; a document
// just inside it reads. A deep document of 16 MB is refused as quickly as a short one.
TEST(ParseJson, NestingDeeperThanTheBoundIsRefused) {
  // Repeats `open` and `close` around `inner`: depth 2 with {"a": and 1 gives {"a":{"a":1}}.
  auto nested = [](size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
    std::string s;
    for (size_t i = 0; i < depth; i++) s += open;
    s += inner;
    for (size_t i = 0; i < depth; i++) s += close;
    return s;
  };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth, "[", "", "]")).ok());
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth, "{\"a\":", "1", "}")).ok());
  // brackets inside strings are text
  EXPECT_TRUE(parseJson("[\"" + std::string(1000, '[') + "\\\"[\"]").ok());
  struct Case {
    // The second case mixes both kinds: one array and 64 pairs of object and array make 129
    // levels. Each pair opens with 6 bytes, so the last bracket is byte 1 + 64 * 6 = 385.
    std::string in, want;
  } cases[] = {
      {nested(kMaxJsonDepth + 1, "[", "", "]"), "JSON nested deeper than 128 levels at byte 129"},
      {"[" + nested(kMaxJsonDepth / 2, "{\"k\":[", "", "]}"),
       "JSON nested deeper than 128 levels at byte 385"},
      {std::string(16 << 20, '['), "JSON nested deeper than 128 levels at byte 129"},
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.in);
    // Only the first 40 bytes are printed, as one of the inputs is 16 MB long.
    ASSERT_FALSE(r.ok()) << c.in.substr(0, 40);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tw
