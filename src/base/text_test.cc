/*
 * Checks quoting, URL encoding and trimming against literal expected strings, with non-ASCII input
 * written partly as raw UTF-8 bytes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(QuoteQ, EscapesQuotesBackslashesAndControlCharacters) {
  // The NUL row passes its length, 5, because the literal alone would end at the zero byte. The
  // split literals keep a following "b" or "c" from being read as another hex digit of the escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"01 - Intro", "\"01 - Intro\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x01\x1f\x7f", "\"\\x01\\x1f\\x7f\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {"Sigur Rós — ✓", "\"Sigur Rós — ✓\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"a\xc2\xa0" "b\xe2\x80\x8b" "c\xef\xbb\xbf", "\"a\\u00a0b\\u200bc\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteQ(c.in), c.want) << c.in;
}

TEST(UrlEncode, QueryComponentAndPathSegment) {
  struct Case {
    std::string in, query, path;
  } cases[] = {
      {"Simon & Garfunkel", "Simon+%26+Garfunkel", "Simon%20%26%20Garfunkel"},
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"what? #1/2", "what%3F+%231%2F2", "what%3F%20%231%2F2"},
      {"Björk", "Bj%C3%B6rk", "Bj%C3%B6rk"},
      {"+=%", "%2B%3D%25", "%2B%3D%25"},
      {"\n\x01", "%0A%01", "%0A%01"},
      {"3f8a1b2c-0000-4000-8000-000000000001", "3f8a1b2c-0000-4000-8000-000000000001",
       "3f8a1b2c-0000-4000-8000-000000000001"},
  };
  // Both encoders run on each row; their results differ only where the input has a space.
  for (const auto& c : cases) {
    EXPECT_EQ(urlEncode(c.in), c.query) << c.in;
    EXPECT_EQ(urlEncodePath(c.in), c.path) << c.in;
  }
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  // The last byte, A9, is a continuation byte, so the backward scan has to reach C3 before it can
  // tell that this is no space.
  EXPECT_EQ(trimSpace("é"), "é");
  EXPECT_EQ(trimSpace("   "), "");
}

}  // namespace
}  // namespace tw
