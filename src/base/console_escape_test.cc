// Text from outside (a peer's name, a MusicBrainz title, a file name) cannot forge lines of the
// console or the service log: whatever it holds, one call writes one line.
#include "base/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/capture_log.h"
#include "testing/testing.h"

namespace tw {
namespace {

struct forgedCase {
  std::string text, shown;
};

const forgedCase forgedCases[] = {
    {"Artist\n2026/12/21 10:00:00 [discover] fetch complete for \"x\"",
     "Artist\\n2026/12/21 10:00:00 [discover] fetch complete for \"x\""},
    {"peer\r→ Moving: /a → /b", "peer\\r→ Moving: /a → /b"},
    {"dir\twith\ttabs", "dir\\twith\\ttabs"},
    {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
    {std::string("nul\0byte", 8), "nul\\x00byte"},
    {"del\x7f bell\a", "del\\x7f bell\\a"},
    {"next\xc2\x85line", "next\\u0085line"},
    {"line\xe2\x80\xa8sep\xe2\x80\xa9para", "line\\u2028sep\\u2029para"},
    // What is no control character stays as it is.
    {"Sigur Rós — ✓ \\n \"q\"", "Sigur Rós — ✓ \\n \"q\""},
    {"bad\xff byte", "bad\xff byte"},
};

TEST(EscapeControls, ShowsControlCharactersAsEscapes) {
  for (const auto& c : forgedCases) EXPECT_EQ(escapeControls(c.text), c.shown) << c.shown;
}

TEST(ForgedLines, OneCallWritesOneLineOfConsoleAndLog) {
  for (const auto& c : forgedCases) {
    testing::CaptureStdout out;
    testing::CaptureLog log;
    printLine({"→ Moving:", c.text});
    logFormat("[discover] starting artist fetch: {} (id)", c.text);
    EXPECT_EQ(out.text(), "→ Moving: " + c.shown + "\n");
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre("[discover] starting artist fetch: " + c.shown + " (id)"));
  }
}

TEST(ForgedLines, BlankLinesAroundAConsoleLineStay) {
  testing::CaptureStdout out;
  printLine({"\n===== Album:", "A\nB", "====="});
  consoleWrite("metaflac --remove output (may be fine): one\ntwo\n\n");
  EXPECT_EQ(out.text(),
            "\n===== Album: A\\nB =====\n"
            "metaflac --remove output (may be fine): one\\ntwo\n\n\n");
}

}  // namespace
}  // namespace tw
