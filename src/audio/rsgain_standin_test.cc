// The rsgain stand-in of tools/ on real audio with the real loudgain.
#include <gtest/gtest.h>

#include "cmd/cmd.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::Audio;
using testing::makeAudio;
using testing::sh;
using testing::TempDir;

std::string standin() { return testing::sourceDir() + "/tools/rsgain"; }

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A FLAC track quieter (but not so quiet that loudness gating drops it) than makeAudio's, so track
// and album gain differ within an album.
void makeQuietFlac(const std::string& path) {
  sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
     "sine=frequency=440:sample_rate=44100:duration=1 -af volume=0.5 -ac 2 -c:a flac "
     "-sample_fmt s16 -metadata artist=Quiet " +
     quoted(path));
}

std::string flacTag(const std::string& path, const std::string& tag) {
  std::string v = sh("metaflac --show-tag=" + tag + " " + quoted(path));
  return v.substr(0, v.find('\n'));  // "TAG=value"
}

struct ToolRun {
  Error err;
  CmdOutput out;
};

ToolRun rsgain(const std::vector<std::string>& args) {
  ToolRun r;
  r.err = runCapture(standin(), args, Capture::Separate, &r.out);
  return r;
}

TEST(RsgainStandin, TagsEachFolderAsOneAlbumWithReplayGainTags) {
  TempDir root;
  const std::string album = root / "Blue Hour";
  const std::string loud = album + "/01 it's \"loud\".flac";
  const std::string quiet = album + "/-02 quiet.flac";
  const std::string disc2 = album + "/CD 2/03.flac";
  makeAudio(loud, Audio::Flac16_44, {{"artist", "Nina Park"}});
  makeQuietFlac(quiet);
  makeAudio(disc2, Audio::Flac16_44);
  makeAudio(album + "/04.mp3", Audio::Mp3_320);
  makeAudio(album + "/05.MP3", Audio::Mp3_128);

  ToolRun r = rsgain({"easy", album});
  ASSERT_FALSE(r.err) << r.err.text() << "\n" << r.out.out << r.out.err;

  for (const auto& f : {loud, quiet, disc2}) {
    for (const char* tag : {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK",
                            "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"})
      EXPECT_TRUE(flacTag(f, tag).rfind(std::string(tag) + "=", 0) == 0) << f << " " << tag;
  }
  // One album per folder: the two top-level FLACs share an album gain unlike their track gains,
  // and the disc folder is an album of its own.
  auto value = [](const std::string& line) { return line.substr(line.find('=') + 1); };
  EXPECT_EQ(value(flacTag(loud, "REPLAYGAIN_ALBUM_GAIN")),
            value(flacTag(quiet, "REPLAYGAIN_ALBUM_GAIN")));
  EXPECT_NE(value(flacTag(loud, "REPLAYGAIN_TRACK_GAIN")),
            value(flacTag(quiet, "REPLAYGAIN_TRACK_GAIN")));
  EXPECT_EQ(value(flacTag(disc2, "REPLAYGAIN_ALBUM_GAIN")),
            value(flacTag(disc2, "REPLAYGAIN_TRACK_GAIN")));
  EXPECT_NE(value(flacTag(disc2, "REPLAYGAIN_ALBUM_GAIN")),
            value(flacTag(loud, "REPLAYGAIN_ALBUM_GAIN")));

  for (const char* mp3 : {"/04.mp3", "/05.MP3"}) {
    std::string json =
        sh("ffprobe -v quiet -print_format json -show_format " + quoted(album + mp3));
    for (const char* tag : {"\"REPLAYGAIN_TRACK_GAIN\"", "\"REPLAYGAIN_ALBUM_GAIN\"",
                            "\"REPLAYGAIN_TRACK_PEAK\"", "\"REPLAYGAIN_ALBUM_PEAK\""})
      EXPECT_NE(json.find(tag), std::string::npos) << mp3 << " " << tag << "\n" << json;
  }
  // loudgain rewrites the FLAC comment block with upper-case field names; the tags survive.
  std::string json = sh("ffprobe -v quiet -print_format json -show_format " + quoted(loud));
  EXPECT_NE(json.find("\"ARTIST\": \"Nina Park\""), std::string::npos) << json;
}

// Only regular files are tracks: a link would take the tags into a file outside the album, and a
// FIFO would keep loudgain waiting for ever.
TEST(RsgainStandin, PassesOverLinksAndFifos) {
  TempDir root, outside;
  const std::string album = root / "Album";
  makeAudio(album + "/01.flac", Audio::Flac16_44);
  makeAudio(outside / "victim.flac", Audio::Flac16_44);
  const std::string victim = testing::readFile(outside / "victim.flac");
  sh("ln -s " + quoted(outside / "victim.flac") + " " + quoted(album + "/02.flac"));
  sh("mkfifo " + quoted(album + "/00.flac"));

  ToolRun r = rsgain({"easy", album});
  ASSERT_FALSE(r.err) << r.err.text() << "\n" << r.out.err;
  EXPECT_NE(r.out.out.find("rsgain: FLAC album of 1 file(s) in " + album + "\n"), std::string::npos)
      << r.out.out;
  EXPECT_NE(flacTag(album + "/01.flac", "REPLAYGAIN_ALBUM_GAIN"), "");
  EXPECT_TRUE(testing::readFile(outside / "victim.flac") == victim);
}

TEST(RsgainStandin, FolderNameThatIsNotValidUtf8IsPrintedAsItsBytes) {
  TempDir root;
  const std::string album = root / "Caf\xe9";
  makeAudio(album + "/01.flac", Audio::Flac16_44);
  // A locale whose encoding refuses such a name must not end the run.
  testing::ScopedEnv strict("PYTHONIOENCODING", "utf-8:strict");
  ToolRun r = rsgain({"easy", album});
  ASSERT_FALSE(r.err) << r.err.text() << "\n" << r.out.err;
  EXPECT_NE(r.out.out.find("rsgain: FLAC album of 1 file(s) in " + album + "\n"), std::string::npos)
      << r.out.out;
  EXPECT_NE(flacTag(album + "/01.flac", "REPLAYGAIN_ALBUM_GAIN"), "");
}

TEST(RsgainStandin, FailuresExitNonZeroWithAMessage) {
  TempDir root;
  testing::writeFile(root / "file.flac", "");

  ToolRun missing = rsgain({"easy", root / "nope"});
  EXPECT_EQ(missing.err.text(), "exit status 1");
  EXPECT_EQ(missing.out.err, "rsgain: not a directory: " + root / "nope" + "\n");
  EXPECT_EQ(rsgain({"easy", root / "file.flac"}).err.text(), "exit status 1");

  {
    testing::ScopedEnv path("PATH", root / "no-tools");
    ToolRun r;
    r.err =
        runCapture("/usr/bin/python3", {standin(), "easy", root.path()}, Capture::Separate, &r.out);
    EXPECT_EQ(r.err.text(), "exit status 1");
    EXPECT_EQ(r.out.err, "rsgain: loudgain not found in $PATH\n");
  }

  // loudgain refuses the whole run when one file is not audio; the other album still gets its
  // tags.
  const std::string album = root / "album";
  makeAudio(album + "/01.flac", Audio::Flac16_44);
  testing::writeFile(album + "/bad.mp3", "not audio");
  ToolRun bad = rsgain({"easy", album});
  EXPECT_EQ(bad.err.text(), "exit status 1");
  EXPECT_NE(bad.out.err.find("rsgain: loudgain failed on MP3 album in " + album), std::string::npos)
      << bad.out.err;
  EXPECT_NE(flacTag(album + "/01.flac", "REPLAYGAIN_ALBUM_GAIN"), "");
}

TEST(RsgainStandin, OtherCommandLinesGetTheUsageLine) {
  TempDir root;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"foo"}, {"easy"}, {"custom", root.path()}, {"easy", root.path(), root.path()}}) {
    ToolRun r = rsgain(args);
    EXPECT_EQ(r.err.text(), "exit status 2") << args.size();
    EXPECT_EQ(r.out.err, "usage: rsgain easy FOLDER\n");
  }
  // A folder without FLAC or MP3 files is nothing to do.
  EXPECT_FALSE(rsgain({"easy", root.path()}).err);
}

}  // namespace
}  // namespace tw
