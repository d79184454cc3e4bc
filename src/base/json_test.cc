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
  };
  for (const auto& c : cases) {
    auto r = parseJson(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tw
