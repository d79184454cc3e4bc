/*
 * Checks TrackDuration in two ways: with the real ffprobe on generated audio, and with a scripted
 * ffprobe found in its place. The real runs prove that the option list yields a bare number and
 * that a missing file is reported with ffprobe's own text. The scripted runs fix the exact
 * arguments, then feed in chosen output to cover parsing, rounding and each error text.
 */
#include <gtest/gtest.h>

#include "lrc/lrc.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::FakeBin;
using testing::TempDir;

TEST(TrackDuration, RealTracks) {
  TempDir tmp;
  testing::makeAudio(tmp / "a.flac", testing::Audio::Flac16_44, {}, 3.0);
  testing::makeAudio(tmp / "-b.mp3", testing::Audio::Mp3_128, {}, 2.0);
  auto flac = TrackDuration(tmp / "a.flac");
  ASSERT_TRUE(flac.ok()) << flac.error().text();
  EXPECT_EQ(*flac, 3);
  auto mp3 = TrackDuration(tmp / "-b.mp3");
  ASSERT_TRUE(mp3.ok()) << mp3.error().text();
  EXPECT_EQ(*mp3, 2);

  auto missing = TrackDuration(tmp / "none.flac");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "ffprobe error: exit status 1 (" + tmp / "none.flac" +
                                        ": No such file or directory\n)");
}

TEST(TrackDuration, ArgumentList) {
  FakeBin bin;
  bin.recorder("ffprobe", 0, "215.49\n");
  // 215.49 + 0.5 is 215.99, which truncates to 215. The path comes out as "./-x.flac" below,
  // because ffprobe would read a leading dash as an option.
  ASSERT_EQ(*TrackDuration("-x.flac"), 215);
  std::vector<std::string> want = {"-v",
                                   "error",
                                   "-show_entries",
                                   "format=duration",
                                   "-of",
                                   "default=noprint_wrappers=1:nokey=1",
                                   "./-x.flac"};
  EXPECT_EQ(bin.calls("ffprobe").at(0), want);
}

// Halves go up: 215.5 gives 216 and .5 gives 1, while 0.4 gives 0. "1_0.0e0_1" loses its
// underscores and reads as 10.0e01, so 100; "0x1p2" is 1 times 2 squared, so 4, but "0x1.8" lacks
// the exponent that hexadecimal needs. "1e400" already fails in the parser, whereas "inf" parses
// and is refused only by the range check after rounding.
TEST(TrackDuration, Output) {
  struct Case {
    const char* out;
    int seconds;  // when `error` is empty
    const char* error;
  } cases[] = {
      {"215.49\n", 215, ""},
      {"  215.5 \n", 216, ""},
      {"0.4", 0, ""},
      {".5", 1, ""},
      {"3e2", 300, ""},
      {"1_0.0e0_1", 100, ""},
      {"0x1p2", 4, ""},
      {"", 0, "empty duration output from ffprobe"},
      {" \n", 0, "empty duration output from ffprobe"},
      {"N/A\n", 0,
       "parse duration: strconv.ParseFloat: parsing \"N/A\": invalid syntax (raw=\"N/A\")"},
      {"1__0", 0,
       "parse duration: strconv.ParseFloat: parsing \"1__0\": invalid syntax (raw=\"1__0\")"},
      {"1.5s", 0,
       "parse duration: strconv.ParseFloat: parsing \"1.5s\": invalid syntax (raw=\"1.5s\")"},
      {"0x1.8", 0,
       "parse duration: strconv.ParseFloat: parsing \"0x1.8\": invalid syntax (raw=\"0x1.8\")"},
      {"1e400", 0,
       "parse duration: strconv.ParseFloat: parsing \"1e400\": value out of range (raw=\"1e400\")"},
      {"inf", 0, "duration out of range (raw=\"inf\")"},
  };
  FakeBin bin;
  for (const auto& c : cases) {
    // The output stands between single quotes in the shell script, so a case must not contain one.
    // With '%s' nothing is added, not even a newline.
    bin.script("ffprobe", std::string("printf '%s' '") + c.out + "'");
    auto got = TrackDuration("/t.flac");
    if (*c.error) {
      ASSERT_FALSE(got.ok()) << c.out;
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << c.out << ": " << got.error().text();
      EXPECT_EQ(*got, c.seconds) << c.out;
    }
  }
  // A failing exit status outweighs a usable number: the 12 is dropped, and the error text is kept
  // with its newline.
  bin.script("ffprobe", "echo 12; echo 'bad things' >&2; exit 3");
  auto failed = TrackDuration("/t.flac");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "ffprobe error: exit status 3 (bad things\n)");
}

}  // namespace
}  // namespace tw
