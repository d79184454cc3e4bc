/*
 * Checks the request and answer records directly, without a server or a socket. The answer tests
 * reuse a response that already holds other values, to show that the helpers replace them; the
 * request tests fill a target or a header list by hand and read it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http.h"

namespace tw {
namespace {

TEST(Refuse, PlainTextThatBrowsersMustNotSniff) {
  httpResponse res;
  res.setHeader("Content-Length", "99");
  res.setContent("{}", "application/json");
  refuse(res, 400, "missing q");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "missing q\n");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("Content-Length"), "");
  // Content-Type was replaced rather than added twice, and Content-Length is gone, which leaves
  // Content-Type and the nosniff header.
  EXPECT_EQ(res.headers.size(), 2u);
}

TEST(AnswerJson, OneValueAndALineBreakNeverReadAsMarkup) {
  httpResponse res;
  res.status = 500;
  answerJson(res, ojson{{"title", "<b>Tom & Jerry</b>"}, {"id", "x"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            "{\"title\":\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\",\"id\":\"x\"}\n");
  // A second answer into the same response must replace the first body, not append to it.
  answerJson(res, ojson::array());
  EXPECT_EQ(res.body, "[]\n");
}

TEST(Request, TargetPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", "/", ""},          {"/a%20b%2Fc?q=%20", "/a b/c", "q=%20"},
      {"/a+b?", "/a+b", ""},   {"/bad%zz%4", "/bad%zz%4", ""},
      {"/x?a?b", "/x", "a?b"},
  };
  // The cases cover an escaped slash that decodes to a plain one, a "+" kept in the path, broken
  // escapes left as sent, and a second "?" that belongs to the query.
  for (const auto& k : cases) {
    httpRequest req;
    req.setTarget(k.target);
    EXPECT_EQ(req.target, k.target);
    EXPECT_EQ(req.path, k.path) << k.target;
    EXPECT_EQ(req.query, k.query) << k.target;
  }
}

TEST(Request, QueryValuesAreDecodedAndTheFirstWins) {
  httpRequest req;
  req.setTarget("/s?q=Tom+%26+Jerry&type=artist&q=second&empty=&flag&caf%C3%A9=%C3%A9");
  EXPECT_EQ(req.queryValue("q"), "Tom & Jerry");
  EXPECT_EQ(req.queryValue("type"), "artist");
  EXPECT_EQ(req.queryValue("empty"), "");
  // A bare name, an empty value and an absent parameter all read as "".
  EXPECT_EQ(req.queryValue("flag"), "");
  EXPECT_EQ(req.queryValue("café"), "é");
  EXPECT_EQ(req.queryValue("missing"), "");
}

TEST(Request, HeadersInAnyLetterCase) {
  httpRequest req;
  req.headers = {{"Origin", "http://a"}, {"X-Twice", "1"}, {"x-twice", "2"}};
  EXPECT_EQ(req.header("origin"), "http://a");
  EXPECT_EQ(req.header("X-TWICE"), "1");
  EXPECT_TRUE(req.hasHeader("ORIGIN"));
  EXPECT_FALSE(req.hasHeader("Host"));
  EXPECT_EQ(req.header("Host"), "");
}

}  // namespace
}  // namespace tw
