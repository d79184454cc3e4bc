/*
 * Checks the probes at three levels: the pure text normalisers, readTags and readAudioQuality
 * against a fake ffprobe, and both against the real tool on generated tracks. The fake prints a
 * canned document and records its arguments, so one fixture serves for checking the command line
 * and the parsing. The tests run in tables whose messages carry the case, so a failure names its
 * row. The last test needs working ffprobe and metaflac programs.
 */
#include <gtest/gtest.h>

#include "metadata/metadata.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::Audio;
using testing::CaptureStdout;
using testing::FakeBin;
using testing::makeAudio;
using testing::TempDir;

// Besides the accepted forms, the rows hold near misses that must come back unchanged: seven
// digits, a one-digit month, a time after the day, a fourth part and a trailing dash. The blank
// row shows that trimming happens before the empty check.
TEST(ProbeValues, ParseDate) {
  struct {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"  \t ", ""},
      {"20200517", "2020.05.17"},
      {" 20200517\n", "2020.05.17"},
      {"2020517", "2020517"},
      {"2020-05", "2020.05"},
      {" 2020-05 ", "2020.05"},
      {"2020-05-17", "2020.05.17"},
      {"2020", "2020"},
      {"2020-5-17", "2020-5-17"},
      {"2020-05-17T00:00:00", "2020-05-17T00:00:00"},
      {"May 2020", "May 2020"},
      {"2020-05-17-01", "2020-05-17-01"},
      {"abcd-ef", "abcd-ef"},
      {"2020-05-", "2020-05-"},
      {"２０２０0517", "２０２０0517"},  // full-width digits are not digits
  };
  // The brackets make leading and trailing blanks visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(parseDate(c.raw), c.want) << "[" << c.raw << "]";
}

// Whole thousands print without a decimal, others with one. A decimal point makes the text
// unparsable, so "44.1" and "44100.0" give ?kHz, as do zero and a number beyond 64 bits. A sign is
// accepted, and the last row shows that Unicode spaces are trimmed too.
TEST(ProbeValues, SampleRateToKHz) {
  struct {
    std::string hz, want;
  } cases[] = {
      {"44100", "44.1kHz"},   {"48000", "48kHz"},
      {"88200", "88.2kHz"},   {"96000", "96kHz"},
      {"22050", "22.1kHz"},   {"11025", "11.0kHz"},
      {" 192000 ", "192kHz"}, {"+44100", "44.1kHz"},
      {"0", "?kHz"},          {"", "?kHz"},
      {"abc", "?kHz"},        {"44.1", "?kHz"},
      {"-8000", "-8kHz"},     {"99999999999999999999", "?kHz"},
      {"44100.0", "?kHz"},    {"\u00a044100\u3000", "44.1kHz"},
  };
  for (const auto& c : cases) EXPECT_EQ(sampleRateToKHz(c.hz), c.want) << "[" << c.hz << "]";
}

// Pairs one bit per second apart pin the midpoints: 36000 is 4 away from both 32 and 40 and goes
// down, 36001 goes up; 288000 and 288001 do the same between 256 and 320. Values outside the table
// go to its nearest end, while unusable ones give 128 and not the lowest rate.
TEST(ProbeValues, SnapMP3BitrateTiesGoToTheLowerRate) {
  struct {
    std::string bps;
    int want;
  } cases[] = {
      {"36000", 32},     {"36001", 40},     {"144000", 128},
      {"144001", 160},   {"319999", 320},   {"288000", 256},
      {"288001", 320},   {"900000", 320},   {"1", 32},
      {"128000", 128},   {" 192000 ", 192}, {"0", 128},
      {"-5", 128},       {"", 128},         {"abc", 128},
      {"320000.0", 128}, {"+320000", 320},  {"99999999999999999999", 128},
  };
  for (const auto& c : cases) EXPECT_EQ(snapMP3Bitrate(c.bps), c.want) << "[" << c.bps << "]";
}

// Empty input is fixed here as well: isAllDigits accepts it, and firstNonEmpty returns an empty
// string both for an empty list and for a list of empty strings.
TEST(ProbeValues, SmallHelpers) {
  EXPECT_TRUE(isAllDigits("0123456789"));
  EXPECT_TRUE(isAllDigits(""));
  EXPECT_FALSE(isAllDigits("12a4"));
  EXPECT_FALSE(isAllDigits("-12"));
  EXPECT_FALSE(isAllDigits("١٢"));  // Arabic-Indic digits are not ASCII digits
  EXPECT_EQ(firstNonEmpty({"", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

// ffprobe answering with a fixed document and recording its arguments.
struct FakeProbe {
  // Must stay alive while the probes run, because it provides the ffprobe they find and holds the
  // recorded calls.
  FakeBin bin;
  // May be called again on the same fixture; the table tests replace the answer for each row this
  // way.
  void answer(const std::string& json, int status = 0) { bin.recorder("ffprobe", status, json); }
};

TEST(ReadTags, PassesTheExactArgumentsAndKeepsOptionLikePathsFiles) {
  FakeProbe probe;
  probe.answer(R"({"format": {"tags": {"artist": "A"}}})");
  ASSERT_TRUE(readTags("/m/01.flac").ok());
  ASSERT_TRUE(readTags("-x.flac").ok());
  using Args = std::vector<std::string>;
  // Compares whole argument lists in call order, so an added, missing or moved argument fails the
  // test.
  EXPECT_EQ(probe.bin.calls("ffprobe"),
            (std::vector<Args>{
                {"-v", "quiet", "-print_format", "json", "-show_format", "/m/01.flac"},
                {"-v", "quiet", "-print_format", "json", "-show_format", "./-x.flac"},
            }));
}

// The expected fields follow the struct's order: artist, album, title, year, date, quality. In the
// full-width row each digit takes three UTF-8 bytes, so a four-byte year holds one digit and the
// first byte of the next. The stray byte in "Caf\xe9" is replaced by U+FFFD and the other tags
// survive.
TEST(ReadTags, TagLookupAndDates) {
  struct {
    const char* name;
    std::string json;
    MusicMetadata want;
  } cases[] = {
      {"lower-case names",
       R"({"format": {"tags": {"artist": "Nina Park", "album": "Blue Hour", "title": "One",
           "date": "2021-03-05"}}})",
       {"Nina Park", "Blue Hour", "One", "2021", "2021.03.05", ""}},
      {"upper-case names",
       R"({"format": {"tags": {"ARTIST": "N", "ALBUM": "B", "TITLE": "T", "DATE": "2019-11-08"}}})",
       {"N", "B", "T", "2019", "2019.11.08", ""}},
      {"lower case wins over upper case",
       R"({"format": {"tags": {"artist": "low", "ARTIST": "up", "date": "2001", "DATE": "2002"}}})",
       {"low", "", "", "2001", "2001", ""}},
      {"empty date falls through to YEAR",
       R"({"format": {"tags": {"date": "", "YEAR": "1999"}}})",
       {"", "", "", "1999", "1999", ""}},
      {"text date",
       R"({"format": {"tags": {"date": "May 2020"}}})",
       {"", "", "", "May ", "May 2020", ""}},
      {"original year",
       R"({"format": {"tags": {"ORIGINALYEAR": "1975"}}})",
       {"", "", "", "1975", "1975", ""}},
      {"year is the first four bytes, not characters",
       R"({"format": {"tags": {"date": "２０２０"}}})",
       {"", "", "", "\xEF\xBC\x92\xEF", "２０２０", ""}},
      {"short date has no year",
       R"({"format": {"tags": {"year": "99"}}})",
       {"", "", "", "", "99", ""}},
      {"mixed-case names are not found",
       R"({"format": {"tags": {"Artist": "A", "Album": "B", "Date": "2000"}}})",
       {}},
      {"numbers count as their digits",
       R"({"format": {"tags": {"date": 20200517, "title": 7}}})",
       {"", "", "7", "2020", "2020.05.17", ""}},
      {"a stray byte spoils nothing",
       "{\"format\": {\"tags\": {\"artist\": \"Caf\xe9\", \"album\": \"X\"}}}",
       {"Caf\xEF\xBF\xBD", "X", "", "", "", ""}},
      {"no tags", R"({"format": {"filename": "x"}})", {}},
      {"no format", R"({"streams": []})", {}},
      {"tags not an object", R"({"format": {"tags": "x"}})", {}},
      {"unparsable output", "not json", {}},
      {"empty output", "", {}},
  };
  FakeProbe probe;
  for (const auto& c : cases) {
    probe.answer(c.json);
    auto md = readTags("/m/01.flac");
    // Success is required even for the unparsable and empty rows, since readTags treats such
    // output as a track without tags.
    ASSERT_TRUE(md.ok()) << c.name << ": " << md.error().text();
    EXPECT_EQ(md->Artist, c.want.Artist) << c.name;
    EXPECT_EQ(md->Album, c.want.Album) << c.name;
    EXPECT_EQ(md->Title, c.want.Title) << c.name;
    EXPECT_EQ(md->Year, c.want.Year) << c.name;
    EXPECT_EQ(md->Date, c.want.Date) << c.name;
    // Tag reading leaves Quality empty; attachQuality fills it separately.
    EXPECT_EQ(md->Quality, "") << c.name;
  }
}

TEST(ReadTags, FailsWhenFfprobeCannotRun) {
  FakeProbe probe;
  // The body is valid JSON and would otherwise read as a track without tags, so the error can come
  // only from the exit status.
  probe.answer("{\n\n}", 1);
  EXPECT_EQ(readTags("/m/x.mp3").error().text(), "exit status 1");
  TempDir empty;
  // With only an empty directory in PATH even the fake is out of reach, so this covers a missing
  // program as opposed to a failing one.
  testing::ScopedEnv path("PATH", empty.path());
  EXPECT_EQ(readTags("/m/x.mp3").error().text(),
            "exec: \"ffprobe\": executable file not found in $PATH");
}

// The answer must be one that yields a label, because readAudioQuality also fails when the output
// has no streams.
TEST(ReadAudioQuality, PassesTheExactArguments) {
  FakeProbe probe;
  probe.answer(R"({"streams": [{"codec_name": "mp3", "bit_rate": "320000"}]})");
  ASSERT_TRUE(readAudioQuality("-x.mp3").ok());
  using Args = std::vector<std::string>;
  EXPECT_EQ(probe.bin.calls("ffprobe"),
            (std::vector<Args>{{"-v", "quiet", "-print_format", "json", "-show_streams",
                                "-select_streams", "a:0", "./-x.mp3"}}));
}

// MP3 gets a rate even when none is reported, whereas other lossy codecs without one are labelled
// by name alone. FLAC falls back to 16 bits when the depth is missing or "0", and to ?kHz when the
// sample rate is empty. Upper-case codec names and numeric members must work as well.
TEST(ReadAudioQuality, Labels) {
  struct {
    std::string stream, want;
  } cases[] = {
      {R"({"codec_name": "mp3", "bit_rate": "320000"})", "MP3-320kbps"},
      {R"({"codec_name": "mp3", "bit_rate": "319999"})", "MP3-320kbps"},
      {R"({"codec_name": "mp3", "bit_rate": "n/a"})", "MP3-128kbps"},
      {R"({"codec_name": "mp3"})", "MP3-128kbps"},
      {R"({"codec_name": "MP3", "bit_rate": 192000})", "MP3-192kbps"},
      {R"({"codec_name": "flac", "sample_rate": "96000", "bits_per_raw_sample": "24"})",
       "FLAC-24bit-96kHz"},
      {R"({"codec_name": "flac", "sample_rate": "44100", "bits_per_raw_sample": "0"})",
       "FLAC-16bit-44.1kHz"},
      {R"({"codec_name": "flac", "sample_rate": "", "bits_per_raw_sample": "16"})",
       "FLAC-16bit-?kHz"},
      {R"({"codec_name": "flac", "sample_rate": 48000})", "FLAC-16bit-48kHz"},
      {R"({"codec_name": "opus"})", "OPUS"},
      {R"({"codec_name": "alac", "bit_rate": "0"})", "ALAC"},
      {R"({"codec_name": "aac", "bit_rate": "256000"})", "AAC-256kbps"},
      {R"({"codec_name": "vorbis", "bit_rate": "500000"})", "VORBIS-320kbps"},
  };
  FakeProbe probe;
  for (const auto& c : cases) {
    // The extra stream after the tested one proves that the label comes from the first entry.
    probe.answer(R"({"streams": [)" + c.stream + R"(, {"codec_name": "mjpeg"}]})");
    auto label = readAudioQuality("/m/t");
    ASSERT_TRUE(label.ok()) << c.stream << ": " << label.error().text();
    EXPECT_EQ(*label, c.want) << c.stream;
  }
}

// Unlike readTags, this probe passes parse errors on. Output that parses but has no usable
// "streams" array gives the error naming the path. In the last row the exit status takes
// precedence over a body that would have produced that error.
TEST(ReadAudioQuality, Failures) {
  struct {
    std::string out;
    int status;
    std::string want;
  } cases[] = {
      {R"({"streams": []})", 0, "no audio streams found in /m/t.ogg"},
      {R"({})", 0, "no audio streams found in /m/t.ogg"},
      {R"({"streams": {}})", 0, "no audio streams found in /m/t.ogg"},
      {"", 0, "empty document, no JSON value"},
      {R"({"streams": [)", 0, "JSON cut short after 13 bytes"},
      {"garbage", 0, "invalid JSON at byte 1 ('g')"},
      {"{\n\n}", 1, "exit status 1"},
  };
  FakeProbe probe;
  for (const auto& c : cases) {
    probe.answer(c.out, c.status);
    auto label = readAudioQuality("/m/t.ogg");
    ASSERT_FALSE(label.ok()) << c.out;
    EXPECT_EQ(label.error().text(), c.want) << c.out;
  }
}

TEST(AttachQuality, SetsTheLabelOrPrintsWhyNot) {
  FakeProbe probe;
  MusicMetadata md;
  // A non-empty start value shows that a failed probe leaves the field alone rather than clearing
  // it.
  md.Quality = "before";
  probe.answer(R"({"streams": []})");
  {
    // The inner block ends this capture before the second one starts, so each sees only its own
    // call's output.
    CaptureStdout cap;
    attachQuality(md, "/m/t.flac");
    EXPECT_EQ(cap.text(),
              "Could not determine audio quality: no audio streams found in /m/t.flac\n");
  }
  EXPECT_EQ(md.Quality, "before");
  probe.answer(R"({"streams": [{"codec_name": "flac", "sample_rate": "44100"}]})");
  CaptureStdout cap;
  attachQuality(md, "/m/t.flac");
  EXPECT_EQ(md.Quality, "FLAC-16bit-44.1kHz");
  EXPECT_EQ(cap.text(), "");
}

// The fake only proves how a given document is read; this checks that ffprobe really produces such
// documents for FLAC and MP3. The curly quotes in the title take non-ASCII text through the whole
// path.
TEST(Probe, RealFfprobeOnGeneratedTracks) {
  TempDir dir;
  const std::map<std::string, std::string> tags = {{"artist", "Nina Park"},
                                                   {"album", "Blue Hour"},
                                                   {"title", "Track “1”"},
                                                   {"date", "2019-11-08"}};
  struct {
    const char* name;
    Audio kind;
    const char* label;
  } cases[] = {
      {"a.flac", Audio::Flac16_44, "FLAC-16bit-44.1kHz"},
      {"b.flac", Audio::Flac24_96, "FLAC-24bit-96kHz"},
      {"c.mp3", Audio::Mp3_320, "MP3-320kbps"},
      {"d.mp3", Audio::Mp3_128, "MP3-128kbps"},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    makeAudio(path, c.kind, tags);
    auto md = readTags(path);
    ASSERT_TRUE(md.ok()) << c.name << ": " << md.error().text();
    EXPECT_EQ(md->Artist, "Nina Park") << c.name;
    EXPECT_EQ(md->Album, "Blue Hour") << c.name;
    EXPECT_EQ(md->Title, "Track “1”") << c.name;
    EXPECT_EQ(md->Date, "2019.11.08") << c.name;
    EXPECT_EQ(md->Year, "2019") << c.name;
    auto label = readAudioQuality(path);
    ASSERT_TRUE(label.ok()) << c.name << ": " << label.error().text();
    EXPECT_EQ(*label, c.label) << c.name;
  }

  // Tags written by metaflac keep their upper-case names, which are found too.
  std::string upper = dir / "e.flac";
  makeAudio(upper, Audio::Flac16_44);
  // Single quotes keep the shell from splitting or expanding the path. The compact date also sends
  // the eight-digit form through a real file.
  testing::sh("metaflac --set-tag=ARTIST=Upper --set-tag=ALBUM=Case --set-tag=DATE=20200517 '" +
              upper + "'");
  auto md = readTags(upper);
  ASSERT_TRUE(md.ok()) << md.error().text();
  EXPECT_EQ(md->Artist, "Upper");
  EXPECT_EQ(md->Album, "Case");
  EXPECT_EQ(md->Date, "2020.05.17");

  // A text file named like an MP3 is not media: ffprobe exits non-zero.
  testing::writeFile(dir / "x.mp3", "not audio");
  // Both probes must report the failed run; readTags must not mistake it for a track without tags.
  EXPECT_EQ(readTags(dir / "x.mp3").error().text(), "exit status 1");
  EXPECT_EQ(readAudioQuality(dir / "x.mp3").error().text(), "exit status 1");
}

}  // namespace
}  // namespace tw
