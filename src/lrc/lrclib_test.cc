/*
 * Checks the conversion of plain lyrics directly, and the LRCLIB look-up against a local HTTP
 * server. Each look-up test registers a handler, starts the server and points LRCLIB_URL at it
 * before calling fetchLRCLibLyrics. Together they cover the exact request, the choice between
 * synced and plain text, malformed and failed answers, the size limit and a server that is gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lrc/lrc.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeServer;
using testing::ScopedEnv;
using ::testing::StartsWith;

std::string sample(const std::string& name) {
  return testing::peerSample(name);
}

// A final newline opens one more, empty piece, so "One\n\nTwo\n" gives four lines. Blank lines
// keep the space after the stamp, since only the piece itself is trimmed.
TEST(PlainToLRC, EveryPieceGetsTheZeroStamp) {
  struct Case {
    const char* plain;
    const char* lrc;
  } cases[] = {
      {"One\n\nTwo\n", "[00:00.00] One\n[00:00.00] \n[00:00.00] Two\n[00:00.00] \n"},
      {"  One\r\nTwo  ", "[00:00.00] One\n[00:00.00] Two\n"},
      {"", "[00:00.00] \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainToLRC(c.plain), c.lrc) << c.plain;
}

TEST(FetchLRCLibLyrics, RequestCarriesEncodedValuesInOrder) {
  FakeServer fake;
  std::string target;
  // Starts at 1 so that the zero expected below can only come from the handler having run and
  // found no such header.
  size_t userAgents = 1;
  fake.server().Get("/api/get", [&](const httplib::Request& req, httplib::Response& res) {
    // The target is the raw path and query, so the encoding itself can be compared, not just the
    // decoded values.
    target = req.target;
    userAgents = req.headers.count("User-Agent");
    res.set_content(sample("lrclib-get.json"), "application/json");
  });
  fake.start();
  ScopedEnv url("LRCLIB_URL", fake.url());
  auto got = fetchLRCLibLyrics("Simon & Garfunkel", "Why? #1", "Bookends / Ōsaka", 185);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(target,
            "/api/get?artist_name=Simon+%26+Garfunkel&track_name=Why%3F+%231"
            "&album_name=Bookends+%2F+%C5%8Csaka&duration=185");
  EXPECT_EQ(userAgents, 0u);
}

TEST(FetchLRCLibLyrics, Answers) {
  FakeServer fake;
  // The handler reads both variables by reference, so the loop must set them before each look-up.
  std::string body;
  int status = 200;
  fake.server().Get("/api/get", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  fake.start();
  ScopedEnv url("LRCLIB_URL", fake.url());

  struct Case {
    int status;
    std::string body;
    const char* error;  // "" when lyrics come back
    bool synced;
    std::string text;
  } cases[] = {
      {200, sample("lrclib-get.json"), "", true,
       "[00:17.12] First placeholder line of the verse\n[00:20.85] Second placeholder line of the "
       "verse\n[00:24.40] \n[03:20.31] Last placeholder line of the song\n[03:25.72] "},
      {200, sample("lrclib-get-plain-only.json"), "", false,
       "[00:00.00] Placeholder line one\n[00:00.00] Placeholder line two\n[00:00.00] Placeholder "
       "line three\n[00:00.00] \n"},
      {200, "{\"syncedLyrics\":\"\",\"plainLyrics\":\"la\"}", "", false, "[00:00.00] la\n"},
      // A broken emoji, or a number out of range beside the lyrics, loses nothing.
      {200, "{\"id\":1e999,\"syncedLyrics\":\"[00:01.00] \\ud83d la\"}", "", true,
       "[00:01.00] \xEF\xBF\xBD la"},
      {200, sample("lrclib-get-instrumental.json"), "no lyrics found", false, ""},
      {200, "{\"syncedLyrics\":\"\",\"plainLyrics\":\"\"}", "no lyrics found", false, ""},
      {200, "{}", "no lyrics found", false, ""},
      {404, sample("lrclib-404.json"), "lrclib returned status 404", false, ""},
      {500, "oops", "lrclib returned status 500", false, ""},
      {200, "<html>", "parsing lrclib json: ", false, ""},
      {200, "{\"syncedLyrics\":5}", "parsing lrclib json: ", false, ""},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    auto got = fetchLRCLibLyrics("A", "T", "B", 1);
    if (*c.error) {
      ASSERT_FALSE(got.ok()) << c.body;
      // Only the start is compared, as the cases for unreadable JSON leave out the detail that
      // follows the prefix.
      EXPECT_THAT(got.error().text(), StartsWith(c.error)) << c.body;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().text();
    EXPECT_EQ(got->synced, c.synced);
    EXPECT_EQ(got->text, c.text);
  }
}

TEST(FetchLRCLibLyrics, AnswerPastItsBoundFailsTheRequest) {
  FakeServer fake;
  fake.server().Get("/api/get", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    // A run of spaces shrinks to far less than 4 MiB in gzip, so the limit reported below must
    // count the unpacked bytes.
    res.set_content(testing::gzipped(std::string(1 << 20, ' '), 5), "application/octet-stream");
  });
  fake.start();
  ScopedEnv url("LRCLIB_URL", fake.url());
  auto got = fetchLRCLibLyrics("A", "T", "B", 1);
  ASSERT_FALSE(got.ok());
  // The limit surfaces as a fetch error that names the request, before any JSON parsing.
  EXPECT_THAT(got.error().text(),
              StartsWith("lrclib fetch error: GET " + fake.url() + "/api/get?"));
  EXPECT_THAT(got.error().text(), ::testing::EndsWith(": answer larger than 4 MiB"));
}

TEST(FetchLRCLibLyrics, TransportFailure) {
  FakeServer fake;
  fake.start();
  // The address is taken while the server runs and used after it has stopped, so the request goes
  // where nothing answers.
  std::string dead = fake.url();
  fake.server().stop();
  ScopedEnv url("LRCLIB_URL", dead);
  auto got = fetchLRCLibLyrics("A", "T", "B", 1);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().text(), StartsWith("lrclib fetch error: GET " + dead + "/api/get?"));
}

}  // namespace
}  // namespace tw
