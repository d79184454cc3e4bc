#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/fs.h"
#include "media/id3v2.h"
#include "media/media.h"
#include "media/tag_fixture.h"
#include "testing/testing.h"

namespace tw {
namespace {

using namespace std::string_literals;
using testing::CaptureStdout;
using testing::FakeBin;
using testing::readFile;
using testing::ScopedEnv;
using testing::sh;
using testing::TempDir;
using testing::writeFile;

// MPEG audio without any tag: ffmpeg's output with its tag cut off.
const std::string& plainAudio() {
  static const std::string audio = [] {
    TempDir dir;
    testing::makeAudio(dir / "a.mp3", testing::Audio::Mp3_128, {}, 0.5);
    std::string data = readFile(dir / "a.mp3");
    return data.substr(id3v2::tagLength(data));
  }();
  return audio;
}

std::string image(const std::string& ext) {
  TempDir dir;
  testing::makeImage(dir / ("c." + ext), 24);
  return readFile(dir / ("c." + ext));
}

std::string gifImage() {
  TempDir dir;
  sh("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i color=c=blue:s=8x8 -frames:v 1 " +
     dir / "c.gif");
  return readFile(dir / "c.gif");
}

// The tag as an independent reader sees it: version, then one line per frame in file order.
std::string mutagenView(const std::string& path) {
  static const char* script = R"(
import sys
from mutagen.id3 import ID3
t = ID3(sys.argv[1], translate=False, load_v1=False)
print("v2.%d.%d" % t.version[1:])
for f in t.values():
    if f.FrameID == "APIC":
        print("APIC", f.mime, int(f.type), f.desc, len(f.data))
    elif hasattr(f, "text"):
        print(f.FrameID, getattr(f, "desc", ""), "|".join(map(str, f.text)))
    else:
        print(f.FrameID)
)";
  TempDir dir;
  writeFile(dir / "view.py", script);
  return sh("/usr/bin/python3 " + dir / "view.py" + " '" + path + "'");
}

std::string ffprobeStreams(const std::string& path) {
  return sh("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 '" + path +
            "'");
}

id3v2::Tag ownView(const std::string& data) {
  auto t = id3v2::parseTag(data.substr(0, id3v2::tagLength(data)));
  EXPECT_TRUE(t.ok()) << t.error().text();
  return t.ok() ? *t : id3v2::Tag{};
}

mode_t permissions(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(EmbedCoverMP3, TracksWithoutTagGetAVersion4TagHoldingOnlyThePicture) {
  std::string cover = image("jpg");
  for (std::string audio : {plainAudio(), std::string()}) {
    TempDir dir;
    std::string track = dir / "t.mp3";
    writeFile(track, audio, 0640);
    CaptureStdout out;
    ASSERT_FALSE(embedCoverMP3(track, cover));
    EXPECT_EQ(out.text(), "→ Embedded art into MP3: t.mp3\n");

    std::string data = readFile(track);
    std::string picture = id3v2::pictureFrame("image/jpeg", "Cover", cover).body;
    EXPECT_EQ(data.substr(0, 10), "ID3\x04\0\0"s + testing::synchsafe(10 + picture.size()));
    EXPECT_EQ(data.substr(10, 10), "APIC" + testing::synchsafe(picture.size()) + "\0\0"s);
    EXPECT_EQ(data.substr(20, picture.size()), picture);
    EXPECT_TRUE(data.substr(20 + picture.size()) == audio) << "audio changed";
    EXPECT_EQ(permissions(track), 0640u);
    EXPECT_FALSE(testing::exists(track + "-id3v2"));
    EXPECT_EQ(mutagenView(track),
              "v2.4.0\nAPIC image/jpeg 3 Cover " + std::to_string(cover.size()) + "\n");
    if (!audio.empty()) {
      EXPECT_EQ(ffprobeStreams(track), "mp3\nmjpeg\n");
    }
  }
}

TEST(EmbedCoverMP3, Version3TagKeepsItsVersionFramesAndTrailingId3v1) {
  using testing::frame;
  std::string back = image("png");
  std::string frames = frame(3, "TIT2", testing::textBody("Title")) +
                       frame(3, "APIC", testing::pictureBody("Back", back, 0, 4, "image/png")) +
                       frame(3, "COMM", "\0eng\0note"s) +
                       frame(3, "TPE1", testing::textBody("Artist")) +
                       frame(3, "TXXX", "\0REPLAYGAIN_TRACK_GAIN\0-3.2 dB"s);
  std::string id3v1 = "TAG" + std::string(125, 'x');
  std::string after = plainAudio() + id3v1;
  TempDir dir;
  std::string track = dir / "t.mp3";
  writeFile(track, testing::tag(3, 0, frames + std::string(512, '\0')) + after);

  // Twice: the second run replaces the first run's picture.
  ASSERT_FALSE(embedCoverMP3(track, image("png")));
  std::string cover = image("jpg");
  ASSERT_FALSE(embedCoverMP3(track, cover));

  std::string data = readFile(track);
  EXPECT_EQ(data.substr(0, 6), "ID3\x03\0\0"s);
  size_t tagEnd = id3v2::tagLength(data);
  EXPECT_TRUE(data.substr(tagEnd) == after) << "audio or ID3v1 tag changed";
  std::string picture = id3v2::pictureFrame("image/jpeg", "Cover", cover).body;
  ASSERT_GT(picture.size(), 127u);  // so that a synchsafe size would differ from a plain one
  EXPECT_NE(data.find("APIC" + testing::be32(picture.size()) + "\0\0"s + picture),
            std::string::npos);

  std::vector<std::string> ids;
  for (const auto& f : ownView(data).frames) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"TIT2", "TPE1", "APIC", "COMM", "TXXX", "APIC"}));
  EXPECT_EQ(mutagenView(track),
            "v2.3.0\n"
            "TIT2  Title\n"
            "TPE1  Artist\n"
            "APIC image/png 4 Back " +
                std::to_string(back.size()) +
                "\n"
                "COMM  note\n"
                "TXXX REPLAYGAIN_TRACK_GAIN -3.2 dB\n"
                "APIC image/jpeg 3 Cover " +
                std::to_string(cover.size()) + "\n");
  EXPECT_EQ(ffprobeStreams(track), "mp3\npng\nmjpeg\n");
}

TEST(EmbedCoverMP3, OtherTaggersFormsKeepTheirMeaning) {
  using testing::frame;
  std::string cover = image("jpg");
  // Version 3, unsynchronised as a whole, with an extended header; the title holds 0xFF 0xE0.
  std::string v3 = testing::be32(6) + std::string(6, '\0') +
                   frame(3, "TIT2", testing::textBody("\xFF\xE0")) +
                   frame(3, "APIC", testing::pictureBody("Cover", "old", 0, 0));
  // Version 4, unsynchronised frame by frame, with a compressed text (zlib, data length first).
  std::string text = "\x03"s + "caf\xC3\xA9";
  std::string zipped =
      sh("printf '\\003caf\\303\\251' | /usr/bin/python3 -c "
         "'import sys,zlib; sys.stdout.buffer.write(zlib.compress("
         "sys.stdin.buffer.read()))'");
  std::string v4 = frame(4, "TIT2", testing::unsynchronise(testing::textBody("\xFF\xE0")), 0, 2) +
                   frame(4, "TALB", testing::synchsafe(text.size()) + zipped, 0, 0x08 | 0x01);
  struct Case {
    const char* name;
    std::string tag;
    std::string view;
  } cases[] = {
      {"v3", testing::tag(3, 0x80 | 0x40, testing::unsynchronise(v3)),
       "v2.3.0\nTIT2  \xC3\xBF\xC3\xA0\nAPIC image/jpeg 3 Cover " + std::to_string(cover.size()) +
           "\n"},
      {"v4", testing::tag(4, 0x80, v4),
       "v2.4.0\nTIT2  \xC3\xBF\xC3\xA0\nTALB  caf\xC3\xA9\nAPIC image/jpeg 3 Cover " +
           std::to_string(cover.size()) + "\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string track = dir / "t.mp3";
    writeFile(track, c.tag + plainAudio());
    CaptureStdout out;
    ASSERT_FALSE(embedCoverMP3(track, cover)) << c.name;
    std::string data = readFile(track);
    EXPECT_EQ(static_cast<int>(data[5]), 0) << c.name << ": tag flags";
    EXPECT_EQ(mutagenView(track), c.view) << c.name;
    EXPECT_TRUE(data.substr(id3v2::tagLength(data)) == plainAudio()) << c.name;
  }
  // The compressed frame went back as it was stored.
  TempDir dir;
  writeFile(dir / "t.mp3", testing::tag(4, 0, v4) + plainAudio());
  CaptureStdout out;
  ASSERT_FALSE(embedCoverMP3(dir / "t.mp3", cover));
  EXPECT_NE(readFile(dir / "t.mp3")
                .find(frame(4, "TALB", testing::synchsafe(text.size()) + zipped, 0, 0x09)),
            std::string::npos);
}

TEST(EmbedCoverMP3, FailuresLeaveTheTrackAsItWas) {
  TempDir dir;
  std::string track = dir / "t.mp3";
  struct Case {
    const char* name;
    std::string content;
    bool siblingTaken;
    std::string error;
  } cases[] = {
      {"v2.2", testing::tag(2, 0, "TT2\0\0\x04\0abc"s) + plainAudio(), false,
       "mp3 open: unsupported version of ID3 tag"},
      {"frame past the tag",
       testing::tag(3, 0, "TIT2" + testing::be32(99) + "\0\0abc"s) + plainAudio(), false,
       "mp3 open: frame went over tag area"},
      {"sibling name taken", plainAudio(), true, "mp3 save: open " + track + "-id3v2: file exists"},
  };
  for (const auto& c : cases) {
    writeFile(track, c.content);
    if (c.siblingTaken) writeFile(track + "-id3v2/keep", "x");
    EXPECT_EQ(embedCoverMP3(track, image("jpg")).text(), c.error) << c.name;
    EXPECT_TRUE(readFile(track) == c.content) << c.name;
    EXPECT_EQ(testing::exists(track + "-id3v2"), c.siblingTaken) << c.name;
  }
  EXPECT_EQ(embedCoverMP3(dir / "none.mp3", "x").text(),
            "mp3 open: open " + dir / "none.mp3" + ": no such file or directory");
}

// metaflac's view of the PICTURE blocks: "MIME type" and "data length" of each.
std::string flacPictures(const std::string& path) {
  return sh("metaflac --list --block-type=PICTURE '" + path +
            "' | grep -E '^  (MIME type|data length):'");
}

TEST(EmbedAlbumArtIntoFolder, EveryTrackBelowTheFolderWhateverTheCaseOfItsName) {
  TempDir album, outside;
  std::string cover = gifImage();
  writeFile(album / "cover.jpg", cover);
  testing::makeAudio(album / "Track.Flac", testing::Audio::Flac16_44);
  for (const char* ext : {"jpg", "png"}) {
    testing::makeImage(outside / ("p." + std::string(ext)));
    sh("metaflac --import-picture-from=" + outside / ("p." + std::string(ext)) + " " +
       album / "Track.Flac");
  }
  writeFile(album / "TRACK.MP3", plainAudio());
  writeFile(album / "disc 2/a.mp3", plainAudio());
  writeFile(album / "notes.txt", "n");
  writeFile(outside / "elsewhere.mp3", plainAudio());
  ASSERT_EQ(::symlink(outside.path().c_str(), (album / "linked").c_str()), 0);

  CaptureStdout out;
  ASSERT_FALSE(EmbedAlbumArtIntoFolder(album.path())) << out.text();
  EXPECT_EQ(out.text(),
            "→ Embedded art into MP3: TRACK.MP3\n"
            "→ Embedded art into FLAC: Track.Flac\n"
            "→ Embedded art into MP3: a.mp3\n");
  std::string view = "v2.4.0\nAPIC image/jpeg 3 Cover " + std::to_string(cover.size()) + "\n";
  EXPECT_EQ(mutagenView(album / "TRACK.MP3"), view);
  EXPECT_EQ(mutagenView(album / "disc 2/a.mp3"), view);
  EXPECT_EQ(flacPictures(album / "Track.Flac"),
            "  MIME type: image/gif\n  data length: " + std::to_string(cover.size()) + "\n");
  EXPECT_EQ(readFile(outside / "elsewhere.mp3"), plainAudio());
  EXPECT_EQ(readFile(album / "notes.txt"), "n");
}

TEST(EmbedAlbumArtIntoFolder, WithoutCoverNothingIsTouched) {
  TempDir album;
  writeFile(album / "a.mp3", plainAudio());
  writeFile(album / "front.jpg", image("jpg"));
  CaptureStdout out;
  ASSERT_FALSE(EmbedAlbumArtIntoFolder(album.path()));
  EXPECT_EQ(out.text(), "Could not find cover image. Skipping embed...\n");
  EXPECT_TRUE(readFile(album / "a.mp3") == plainAudio());
}

TEST(EmbedAlbumArtIntoFolder, FirstFailingTrackStopsTheWalk) {
  TempDir album, emptyPath;
  std::string cover = image("jpg");
  writeFile(album / "cover.jpg", cover);
  writeFile(album / "a.mp3", plainAudio());
  testing::makeAudio(album / "b.flac", testing::Audio::Flac16_44);
  writeFile(album / "c.mp3", plainAudio());
  ScopedEnv path("PATH", emptyPath.path());

  CaptureStdout out;
  EXPECT_EQ(EmbedAlbumArtIntoFolder(album.path()).text(),
            "metaflac not found in PATH; please install package 'flac' (provides metaflac): "
            "exec: \"metaflac\": executable file not found in $PATH");
  EXPECT_EQ(out.text(), "→ Embedded art into MP3: a.mp3\n");
  EXPECT_NE(readFile(album / "a.mp3"), plainAudio());
  EXPECT_TRUE(readFile(album / "c.mp3") == plainAudio());
}

TEST(EmbedAlbumArtIntoFolder, UnreadableCoverFails) {
  TempDir album;
  ASSERT_EQ(::symlink((album / "gone.jpg").c_str(), (album / "cover.jpg").c_str()), 0);
  EXPECT_EQ(
      EmbedAlbumArtIntoFolder(album.path()).text(),
      "failed to read cover image: open " + album / "cover.jpg" + ": no such file or directory");
}

// A metaflac that keeps what it was given: the picture file's content and the track argument.
class FakeMetaflac : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_.path());
    char* cwd = ::getcwd(nullptr, 0);
    cwd_ = cwd;
    std::free(cwd);
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(cwd_.c_str()), 0); }
  void script(int removeStatus, int importStatus) {
    bin_.script("metaflac",
                "case \"$1\" in\n"
                "  --remove) echo \"$2 $3\" >> " +
                    work_ / "log" +
                    "; echo 'no pictures here';"
                    " exit " +
                    std::to_string(removeStatus) +
                    ";;\n"
                    "  --import-picture-from=*) f=\"${1#--import-picture-from=}\";"
                    " cp \"$f\" " +
                    work_ / "imported" + "; echo \"$f $2\" >> " + work_ / "log" +
                    "; echo 'import said this'; exit " + std::to_string(importStatus) +
                    ";;\n"
                    "esac\nexit 9");
  }
  std::vector<std::string> tmpFiles() {
    std::vector<std::string> names;
    if (auto e = listDir(tmp_.path()); e.ok())
      for (const auto& x : *e) names.push_back(x.name);
    return names;
  }

  FakeBin bin_;
  TempDir tmp_, work_;
  std::unique_ptr<ScopedEnv> tmpdir_;
  std::string cwd_;
};

TEST_F(FakeMetaflac, RemovesThenImportsFromATemporaryFileThatIsRemovedAfter) {
  script(1, 0);
  CaptureStdout out;
  ASSERT_FALSE(embedCoverFLAC("-t.flac", "cover bytes"));
  EXPECT_EQ(out.text(),
            "metaflac --remove output (may be fine): no pictures here\n\n"
            "→ Embedded art into FLAC: -t.flac\n");
  EXPECT_EQ(readFile(work_ / "imported"), "cover bytes");
  std::string log = readFile(work_ / "log");
  EXPECT_TRUE(std::regex_match(log, std::regex("--block-type=PICTURE ./-t.flac\n" + tmp_.path() +
                                               "/cover-[0-9]+\\.img ./-t.flac\n")))
      << log;
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(FakeMetaflac, FailedImportReportsErrorAndOutput) {
  script(0, 2);
  CaptureStdout out;
  EXPECT_EQ(embedCoverFLAC("t.flac", "cover bytes").text(),
            "metaflac --import-picture-from failed: exit status 2; output: import said this\n");
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(tmpFiles().empty());
}

}  // namespace
}  // namespace tw
