/*
 * Tests the embedding of covers into MP3 and FLAC tracks on real files in temporary folders. The
 * MP3 tests build tags byte by byte, embed a cover and compare the result both with the program's
 * own tag reader and with mutagen and ffprobe as independent ones. The folder tests check which
 * files are touched and in what order. The FLAC tests use either the real metaflac or a scripted
 * one that logs its calls and can be told to fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "base/fs.h"
#include "media/id3v2.h"
#include "media/media.h"
#include "testing/tag_fixture.h"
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
  // Built on the first call and kept for the whole run. Later calls therefore need no external
  // tool, which matters where a test empties PATH.
  static const std::string audio = [] {
    TempDir dir;
    testing::makeAudio(dir / "a.mp3", testing::Audio::Mp3_128, {}, 0.5);
    std::string data = readFile(dir / "a.mp3");
    // tagLength gives the size of the leading tag, so the cut leaves the bytes from the first
    // audio frame on.
    return data.substr(id3v2::tagLength(data));
  }();
  return audio;
}

std::string image(const std::string& ext) {
  TempDir dir;
  testing::makeImage(dir / ("c." + ext), 24);
  return readFile(dir / ("c." + ext));
}

// A GIF has neither the JPEG nor the PNG signature, which makes it the case where the guessed MIME
// type and the real one differ.
std::string gifImage() {
  TempDir dir;
  sh("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i color=c=blue:s=8x8 -frames:v 1 " +
     dir / "c.gif");
  return readFile(dir / "c.gif");
}

// The tag as an independent reader sees it: version, then one line per frame in file order.
std::string mutagenView(const std::string& path) {
  // translate=False shows the frames in the version they were stored in instead of converting
  // them, and load_v1=False keeps an ID3v1 tag at the file's end from filling in frames. A picture
  // prints its MIME type, its type number, its description and its size in bytes.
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

// Prints one codec name per line. An embedded picture appears as a stream of its own, so a track
// with a JPEG cover gives mp3 and mjpeg.
std::string ffprobeStreams(const std::string& path) {
  return sh("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 '" + path +
            "'");
}

id3v2::Tag ownView(const std::string& data) {
  auto t = id3v2::parseTag(data.substr(0, id3v2::tagLength(data)));
  // Records a failure but goes on with an empty tag, so that a bad parse fails the test without
  // reading a missing value.
  EXPECT_TRUE(t.ok()) << t.error().text();
  return t.ok() ? *t : id3v2::Tag{};
}

mode_t permissions(const std::string& path) {
  struct stat st;
  // A file that cannot be examined gives 0, which matches none of the modes the tests expect.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The folder's entries, hidden ones included.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (auto e = listDir(dir); e.ok())
    for (const auto& x : *e) out.push_back(x.name);
  return out;
}

TEST(EmbedCoverMP3, TracksWithoutTagGetAVersion4TagHoldingOnlyThePicture) {
  std::string cover = image("jpg");
  // The second track is an empty file: it has neither tag nor audio and still gets a complete tag.
  for (std::string audio : {plainAudio(), std::string()}) {
    TempDir dir;
    std::string track = dir / "t.mp3";
    // 0640 rather than a usual default, so that losing the track's mode on rewrite would show.
    writeFile(track, audio, 0640);
    CaptureStdout out;
    ASSERT_FALSE(embedCoverMP3(track, cover));
    EXPECT_EQ(out.text(), "→ Embedded art into MP3: t.mp3\n");

    std::string data = readFile(track);
    std::string picture = id3v2::pictureFrame("image/jpeg", "Cover", cover).body;
    // The tag header holds version 4, no flags and a size that leaves out the header's own 10
    // bytes: the 10 of the frame header plus the picture frame's body.
    EXPECT_EQ(data.substr(0, 10), "ID3\x04\0\0"s + testing::synchsafe(10 + picture.size()));
    // Version 4 frame sizes are synchsafe, with 7 bits used in each byte; the two zero bytes after
    // the size are the frame flags.
    EXPECT_EQ(data.substr(10, 10), "APIC" + testing::synchsafe(picture.size()) + "\0\0"s);
    EXPECT_EQ(data.substr(20, picture.size()), picture);
    // Compared inside EXPECT_TRUE, so a mismatch prints the short note and not the whole audio.
    EXPECT_TRUE(data.substr(20 + picture.size()) == audio) << "audio changed";
    EXPECT_EQ(permissions(track), 0640u);
    // The rewrite goes through a sibling file of this name, which must be gone afterwards.
    EXPECT_FALSE(testing::exists(track + "-id3v2"));
    // Picture type 3 is the front cover.
    EXPECT_EQ(mutagenView(track),
              "v2.4.0\nAPIC image/jpeg 3 Cover " + std::to_string(cover.size()) + "\n");
    // Without audio there is no mp3 stream to list.
    if (!audio.empty()) {
      EXPECT_EQ(ffprobeStreams(track), "mp3\nmjpeg\n");
    }
  }
}

TEST(EmbedCoverMP3, Version3TagKeepsItsVersionFramesAndTrailingId3v1) {
  using testing::frame;
  std::string back = image("png");
  // The existing picture has another description and type than the new cover, so it has to
  // survive; the other frames cover plain text, a comment and a user-defined text.
  std::string frames = frame(3, "TIT2", testing::textBody("Title")) +
                       frame(3, "APIC", testing::pictureBody("Back", back, 0, 4, "image/png")) +
                       frame(3, "COMM", "\0eng\0note"s) +
                       frame(3, "TPE1", testing::textBody("Artist")) +
                       frame(3, "TXXX", "\0REPLAYGAIN_TRACK_GAIN\0-3.2 dB"s);
  // An ID3v1 tag is the last 128 bytes of a file: the three letters and 125 more.
  std::string id3v1 = "TAG" + std::string(125, 'x');
  std::string after = plainAudio() + id3v1;
  TempDir dir;
  std::string track = dir / "t.mp3";
  // The 512 zero bytes are padding inside the tag, which must not be taken for frames.
  writeFile(track, testing::tag(3, 0, frames + std::string(512, '\0')) + after);

  // Twice: the second run replaces the first run's picture.
  ASSERT_FALSE(embedCoverMP3(track, image("png")));
  std::string cover = image("jpg");
  ASSERT_FALSE(embedCoverMP3(track, cover));

  std::string data = readFile(track);
  // The tag stays at version 3 and is not raised to 4, the version used for tracks that had no
  // tag.
  EXPECT_EQ(data.substr(0, 6), "ID3\x03\0\0"s);
  size_t tagEnd = id3v2::tagLength(data);
  EXPECT_TRUE(data.substr(tagEnd) == after) << "audio or ID3v1 tag changed";
  std::string picture = id3v2::pictureFrame("image/jpeg", "Cover", cover).body;
  ASSERT_GT(picture.size(), 127u);  // so that a synchsafe size would differ from a plain one
  // Version 3 stores the size as a plain big-endian number. A size of 200 is 00 00 00 C8 here but
  // would be 00 00 01 48 in synchsafe form.
  EXPECT_NE(data.find("APIC" + testing::be32(picture.size()) + "\0\0"s + picture),
            std::string::npos);

  std::vector<std::string> ids;
  for (const auto& f : ownView(data).frames) ids.push_back(f.id);
  // The frames are all there but not in their old order: TPE1 stood behind COMM and now comes
  // before the old picture. The new picture is last.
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
  // Two picture streams: the old PNG and one JPEG, although a cover was embedded twice.
  EXPECT_EQ(ffprobeStreams(track), "mp3\npng\nmjpeg\n");
}

// Unsynchronisation puts a zero byte after 0xFF where the next byte could look like an audio sync,
// so the title FF E0 is stored as FF 00 E0. Read back as Latin-1 it must be the two letters whose
// UTF-8 form is C3 BF C3 A0.
TEST(EmbedCoverMP3, OtherTaggersFormsKeepTheirMeaning) {
  using testing::frame;
  std::string cover = image("jpg");
  // Version 3, unsynchronised as a whole, with an extended header; the title holds 0xFF 0xE0.
  std::string v3 = testing::be32(6) + std::string(6, '\0') +
                   frame(3, "TIT2", testing::textBody("\xFF\xE0")) +
                   frame(3, "APIC", testing::pictureBody("Cover", "old", 0, 0));
  // Version 4, unsynchronised frame by frame, with a compressed text (zlib, data length first).
  std::string text = "\x03"s + "caf\xC3\xA9";
  // Compresses the same bytes as text above, written in octal for the shell: the encoding byte 3
  // and the word in UTF-8.
  std::string zipped =
      sh("printf '\\003caf\\303\\251' | /usr/bin/python3 -c "
         "'import sys,zlib; sys.stdout.buffer.write(zlib.compress("
         "sys.stdin.buffer.read()))'");
  // The last argument holds the frame's format flags: 2 for unsynchronised, 0x08 for compressed
  // and 0x01 for a data length placed before the data.
  std::string v4 = frame(4, "TIT2", testing::unsynchronise(testing::textBody("\xFF\xE0")), 0, 2) +
                   frame(4, "TALB", testing::synchsafe(text.size()) + zipped, 0, 0x08 | 0x01);
  // In the tag flags 0x80 marks unsynchronisation and 0x40 an extended header. The old picture
  // described as Cover in the version 3 tag is missing from the expected view, because the new one
  // takes its place.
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
    // Byte 5 of the tag header holds the flags. Zero means the tag was written back without
    // unsynchronisation and without an extended header.
    EXPECT_EQ(static_cast<int>(data[5]), 0) << c.name << ": tag flags";
    EXPECT_EQ(mutagenView(track), c.view) << c.name;
    EXPECT_TRUE(data.substr(id3v2::tagLength(data)) == plainAudio()) << c.name;
  }
  // The compressed frame went back as it was stored.
  TempDir dir;
  writeFile(dir / "t.mp3", testing::tag(4, 0, v4) + plainAudio());
  CaptureStdout out;
  ASSERT_FALSE(embedCoverMP3(dir / "t.mp3", cover));
  // Searches for the frame with its original flags, 0x09 being 0x08 and 0x01 together, and its
  // original compressed bytes.
  EXPECT_NE(readFile(dir / "t.mp3")
                .find(frame(4, "TALB", testing::synchsafe(text.size()) + zipped, 0, 0x09)),
            std::string::npos);
}

// Splits into lines and sorts them, so that two views can be compared without regard to frame
// order. A last line without a line end still counts, and a final line end adds no empty line.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Tags as other taggers wrote them, where a reader that stops at the first frame it cannot take
// would write the track back without the frames after it. An independent reader sees every frame
// it saw before, and the new picture.
TEST(EmbedCoverMP3, NoFrameIsLostToFormsOtherTaggersWrite) {
  using testing::frame;
  using testing::textBody;
  // Makes one text frame per id with the id in its text, so a lost or swapped frame can be told
  // from the output.
  auto texts = [](int version, std::initializer_list<const char*> ids) {
    std::string out;
    for (const char* id : ids) out += frame(version, id, textBody(std::string(id) + " text"));
    return out;
  };
  // The layout is an encoding byte, a three-letter language, an empty description closed by a zero
  // byte, and the comment.
  std::string comment = "\0eng\0a comment"s;
  // An owner name closed by a zero byte, then one rating byte and a four-byte play counter of 5.
  std::string popm = "someone@example.org\0\x80\0\0\0\x05"s;
  // 36004 bytes, a size for which the plain and the synchsafe spelling differ.
  std::string back = std::string("\xFF\xD8\xFF\xE0") + std::string(36000, 'j');
  // Empty frames are not in the counts. In the first case five texts, POPM, two more texts and
  // COMM make 9, and the new picture 10. In the second, six texts and the old picture make 7, then
  // 8. In the third, eight texts, COMM and WXXX make 10, then 11.
  struct Case {
    const char* name;
    std::string tag;
    size_t frames;  // as the track's own reader sees them afterwards, the new picture included
  } cases[] = {
      {"v2.4, an empty first frame",
       testing::tag(4, 0,
                    frame(4, "TENC", "") + texts(4, {"TIT2", "TRCK", "TDRC", "TCON", "TALB"}) +
                        frame(4, "POPM", popm) + texts(4, {"TCOM", "TPE1"}) +
                        frame(4, "COMM", comment) + std::string(256, '\0')),
       10},
      // Sizes as plain numbers (frame(3, ...) writes them so), a 36 KB picture among them.
      {"v2.4 with plain frame sizes",
       testing::tag(4, 0,
                    texts(3, {"TIT2", "TPE1", "TALB"}) +
                        frame(3, "APIC", testing::pictureBody("Back", back, 0, 4)) +
                        texts(3, {"TCON", "TRCK", "TDRC"}) + std::string(1024, '\0')),
       8},
      {"v2.3, an empty frame in the middle",
       testing::tag(3, 0,
                    texts(3, {"TIT2", "TPE1"}) + frame(3, "WOAR", "") +
                        texts(3, {"TALB", "TRCK", "TYER", "TCON", "TCOM", "TPOS"}) +
                        frame(3, "COMM", comment) + frame(3, "WXXX", "\0\0http://x.example"s)),
       11},
  };
  std::string cover = image("jpg");
  for (const auto& c : cases) {
    TempDir dir;
    std::string track = dir / "t.mp3";
    writeFile(track, c.tag + plainAudio());
    // Taken before the embedding, so the expectation is whatever the independent reader could see
    // in the track at the start.
    std::string before = mutagenView(track);
    CaptureStdout out;
    ASSERT_FALSE(embedCoverMP3(track, cover)) << c.name;
    std::string data = readFile(track);
    EXPECT_EQ(ownView(data).frames.size(), c.frames) << c.name;
    // The earlier view ends with a line end, so the added text becomes a line of its own. Sorting
    // is needed because frames may change places.
    auto want = sortedLines(before + "APIC image/jpeg 3 Cover " + std::to_string(cover.size()));
    EXPECT_EQ(sortedLines(mutagenView(track)), want) << c.name << "\nbefore:\n" << before;
    EXPECT_TRUE(data.substr(id3v2::tagLength(data)) == plainAudio()) << c.name;
  }
}

TEST(EmbedCoverMP3, FailuresLeaveTheTrackAsItWas) {
  TempDir dir;
  std::string track = dir / "t.mp3";
  // The first three cases after the version check of 2.2 fail while the tag is read, the last one
  // only when it is saved. TIT2 claims 99 bytes and has 3. In the size 00 00 80 01 the byte 80 has
  // its top bit set, so it is not synchsafe, and as a plain number it is 32769, far beyond the
  // tag.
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
      // Read with plain sizes or synchsafe ones, the frame runs past the tag: what follows it
      // cannot be told from padding, so the track is not written back without it.
      {"size that reads neither way",
       testing::tag(4, 0,
                    testing::frame(4, "TIT2", testing::textBody("T")) + "TPE1\0\0\x80\x01\0\0A"s +
                        testing::frame(4, "TALB", testing::textBody("B"))) +
           plainAudio(),
       false, "mp3 open: frame size is not a synchsafe integer"},
      {"sibling name taken", plainAudio(), true, "mp3 save: open " + track + "-id3v2: file exists"},
  };
  for (const auto& c : cases) {
    writeFile(track, c.content);
    // Creates a folder with the sibling's name and a file in it, so the sibling cannot be created.
    // This is the last case because the folder stays for the rest of the test.
    if (c.siblingTaken) writeFile(track + "-id3v2/keep", "x");
    EXPECT_EQ(embedCoverMP3(track, image("jpg")).text(), c.error) << c.name;
    EXPECT_TRUE(readFile(track) == c.content) << c.name;
    // The sibling exists only where the test itself put it; a failed embedding leaves none.
    EXPECT_EQ(testing::exists(track + "-id3v2"), c.siblingTaken) << c.name;
  }
  EXPECT_EQ(embedCoverMP3(dir / "none.mp3", "x").text(),
            "mp3 open: open " + dir / "none.mp3" + ": no such file or directory");
}

// metaflac's view of the PICTURE blocks: "MIME type" and "data length" of each.
std::string flacPictures(const std::string& path) {
  // Two lines per picture block, so the text also tells how many pictures the track holds.
  return sh("metaflac --list --block-type=PICTURE '" + path +
            "' | grep -E '^  (MIME type|data length):'");
}

TEST(EmbedAlbumArtIntoFolder, EveryTrackBelowTheFolderWhateverTheCaseOfItsName) {
  TempDir album, outside;
  // GIF bytes under the name cover.jpg: the MP3 tags say image/jpeg, which is what guessMimeType
  // falls back to, while metaflac reads the image itself and records image/gif.
  std::string cover = gifImage();
  writeFile(album / "cover.jpg", cover);
  testing::makeAudio(album / "Track.Flac", testing::Audio::Flac16_44);
  // The track starts with two pictures of its own. The single GIF expected at the end shows that
  // both were removed first.
  for (const char* ext : {"jpg", "png"}) {
    testing::makeImage(outside / ("p." + std::string(ext)));
    sh("metaflac --import-picture-from=" + outside / ("p." + std::string(ext)) + " " +
       album / "Track.Flac");
  }
  writeFile(album / "TRACK.MP3", plainAudio());
  writeFile(album / "disc 2/a.mp3", plainAudio());
  writeFile(album / "notes.txt", "n");
  writeFile(outside / "elsewhere.mp3", plainAudio());
  // A linked folder must not be entered, so the track behind it has to stay as it was.
  ASSERT_EQ(::symlink(outside.path().c_str(), (album / "linked").c_str()), 0);

  CaptureStdout out;
  ASSERT_FALSE(EmbedAlbumArtIntoFolder(album.path())) << out.text();
  // The walk goes in byte order: TRACK.MP3 comes before Track.Flac, and both before the folder
  // disc 2. The message names the file without its folder.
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
  // An image is there, but front.jpg is not one of the accepted names.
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
  // Set after the tracks are made, since making them runs external tools. The MP3 embedding needs
  // none, so a.mp3 succeeds and b.flac is the first to fail.
  ScopedEnv path("PATH", emptyPath.path());

  CaptureStdout out;
  EXPECT_EQ(EmbedAlbumArtIntoFolder(album.path()).text(),
            "metaflac not found in PATH; please install package 'flac' (provides metaflac): "
            "exec: \"metaflac\": executable file not found in $PATH");
  EXPECT_EQ(out.text(), "→ Embedded art into MP3: a.mp3\n");
  // Work done before the failure is not undone: a.mp3 keeps its picture while c.mp3 is never
  // reached.
  EXPECT_NE(readFile(album / "a.mp3"), plainAudio());
  EXPECT_TRUE(readFile(album / "c.mp3") == plainAudio());
}

// Only a regular file is a cover and only regular files are tracks: a linked "cover" could put
// any file of the machine into the tracks, a linked track would take the picture out of the album.
TEST(EmbedAlbumArtIntoFolder, LinksAreNeitherCoverNorTrack) {
  TempDir album, outside;
  writeFile(outside / "secret.txt", "not for the library");
  writeFile(outside / "victim.mp3", plainAudio());
  writeFile(album / "a.mp3", plainAudio());
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (album / "cover.jpg").c_str()), 0);
  // This link points to nothing, so the second cover name is a dangling link and not a file
  // either.
  ASSERT_EQ(::symlink((album / "gone.jpg").c_str(), (album / "folder.jpg").c_str()), 0);
  {
    // The inner block ends this capture before the second one begins.
    CaptureStdout out;
    ASSERT_FALSE(EmbedAlbumArtIntoFolder(album.path()));
    EXPECT_EQ(out.text(), "Could not find cover image. Skipping embed...\n");
    EXPECT_TRUE(readFile(album / "a.mp3") == plainAudio());
  }

  ASSERT_EQ(::symlink((outside / "victim.mp3").c_str(), (album / "b.mp3").c_str()), 0);
  // With a regular file as cover the run goes on to the tracks, so now the linked b.mp3 is what
  // must be skipped.
  writeFile(album / "cover.png", image("png"));
  CaptureStdout out;
  ASSERT_FALSE(EmbedAlbumArtIntoFolder(album.path()));
  EXPECT_EQ(out.text(), "→ Embedded art into MP3: a.mp3\n");
  EXPECT_TRUE(readFile(outside / "victim.mp3") == plainAudio());
  EXPECT_EQ(readFile(outside / "secret.txt"), "not for the library");
}

// A metaflac that keeps what it was given: the picture file's content and every call's
// arguments. The import appends "+picture" to the file it is given.
class FakeMetaflac : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends the temporary cover file into a folder of the test's own, where its name and its
    // removal can be checked.
    tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_.path());
    // With a null buffer getcwd allocates the result, so it is freed once copied.
    char* cwd = ::getcwd(nullptr, 0);
    cwd_ = cwd;
    std::free(cwd);
    // The tests name tracks relative to this folder, as a user would on the command line.
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
  }
  // Goes back before the members are destroyed, so the process does not stay in a folder that is
  // being removed.
  void TearDown() override { ASSERT_EQ(::chdir(cwd_.c_str()), 0); }
  // Writes the fake tool with an exit status for each of its three calls. Every call appends its
  // arguments to the log, the import also keeps a copy of the picture file, and a call of another
  // form exits with 9.
  void script(int removeStatus, int importStatus, int listStatus = 0) {
    std::string log = work_ / "log";
    bin_.script("metaflac",
                "case \"$1\" in\n"
                "  --remove) echo \"$2 $3\" >> " +
                    log + "; echo 'no pictures here'; exit " + std::to_string(removeStatus) +
                    ";;\n"
                    "  --import-picture-from=*) f=\"${1#--import-picture-from=}\";"
                    " cp \"$f\" " +
                    work_ / "imported" + "; echo \"$f $2\" >> " + log +
                    "; printf +picture >> \"$2\"; echo 'import said this'; exit " +
                    std::to_string(importStatus) +
                    ";;\n"
                    "  --list) echo \"$2 $3\" >> " +
                    log + "; echo 'list said this'; exit " + std::to_string(listStatus) +
                    ";;\nesac\nexit 9");
  }
  FakeBin bin_;
  TempDir tmp_, work_;
  std::unique_ptr<ScopedEnv> tmpdir_;
  std::string cwd_;
};

TEST_F(FakeMetaflac, WorksOnACopyBesideTheTrackThatReplacesItOnceItReadsBack) {
  // The removal reports failure, as it may when there is no picture to remove; the run prints its
  // output and carries on.
  script(1, 0);
  // A name with a leading dash could be read as an option. The copy's name starts with a dot, and
  // the mode 0640 has to be carried over to it.
  writeFile(work_ / "-t.flac", "flac", 0640);
  CaptureStdout out;
  ASSERT_FALSE(embedCoverFLAC("-t.flac", "cover bytes"));
  // There are two line ends after the tool's output: its own and the one that closes the console
  // line.
  EXPECT_EQ(out.text(),
            "metaflac --remove output (may be fine): no pictures here\n\n"
            "→ Embedded art into FLAC: -t.flac\n");
  EXPECT_EQ(readFile(work_ / "imported"), "cover bytes");
  std::string log = readFile(work_ / "log");
  std::string copy = "\\.-t\\.flac\\.cover-[A-Za-z0-9]{6}";
  // The back reference demands the same copy in all three calls, in the order remove, import,
  // list. The track's own name never reaches the tool.
  EXPECT_TRUE(std::regex_match(
      log, std::regex("--block-type=PICTURE (" + copy + ")\n" + tmp_.path() +
                      "/cover-[0-9]+\\.img \\1\n" + "--block-type=STREAMINFO \\1\n")))
      << log;
  // The fake appended to the copy, so this text under the track's name shows that the copy was
  // renamed over it.
  EXPECT_EQ(readFile(work_ / "-t.flac"), "flac+picture");
  EXPECT_EQ(permissions(work_ / "-t.flac"), 0640u);
  EXPECT_TRUE(names(tmp_.path()).empty());
  // No hidden copy may be left beside the track, nor the cover file in the temporary folder
  // checked above.
  EXPECT_EQ(names(work_.path()), (std::vector<std::string>{"-t.flac", "imported", "log"}));
}

TEST_F(FakeMetaflac, FailuresLeaveTheTrackAsItWas) {
  // In the second case the import has already changed the copy when the listing fails, and the
  // track must still read as before.
  struct Case {
    int importStatus, listStatus;
    std::string error;
  } cases[] = {
      {2, 0, "metaflac --import-picture-from failed: exit status 2; output: import said this\n"},
      // The import said it succeeded, but what it wrote cannot be read back.
      {0, 1,
       "metadata unreadable after metaflac, track left as it was: exit status 1; output: list "
       "said this\n"},
  };
  for (const auto& c : cases) {
    script(0, c.importStatus, c.listStatus);
    writeFile(work_ / "t.flac", "flac");
    CaptureStdout out;
    EXPECT_EQ(embedCoverFLAC("t.flac", "cover bytes").text(), c.error);
    // The removal succeeds here, and its output is printed only when it fails.
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(readFile(work_ / "t.flac"), "flac");
    EXPECT_TRUE(names(tmp_.path()).empty());
    // The copy is gone as well, since its guard deletes it unless it has replaced the track.
    EXPECT_EQ(names(work_.path()), (std::vector<std::string>{"imported", "log", "t.flac"}));
  }
}

// The album's cover is written once for all its FLAC tracks, and removed when the step ends.
TEST_F(FakeMetaflac, AlbumTracksShareOneCoverFile) {
  script(0, 0);
  writeFile(work_ / "album/cover.jpg", "cover bytes");
  writeFile(work_ / "album/01.flac", "flac");
  writeFile(work_ / "album/02.flac", "flac");
  CaptureStdout out;
  ASSERT_FALSE(EmbedAlbumArtIntoFolder(work_ / "album"));
  std::vector<std::string> pictures;
  std::istringstream log(readFile(work_ / "log"));
  // Only import lines begin with the path of the cover file; the others begin with --block-type.
  // The path ends at the first space.
  for (std::string line; std::getline(log, line);)
    if (line.rfind(tmp_.path() + "/cover-", 0) == 0)
      pictures.push_back(line.substr(0, line.find(' ')));
  ASSERT_EQ(pictures.size(), 2u);
  // Equal names mean that the file was written once and used for both tracks.
  EXPECT_EQ(pictures[0], pictures[1]);
  EXPECT_TRUE(std::regex_match(pictures[0], std::regex(tmp_.path() + "/cover-[0-9]+\\.img")));
  EXPECT_EQ(readFile(work_ / "album/02.flac"), "flac+picture");
  EXPECT_TRUE(names(tmp_.path()).empty());
}

// A FLAC whose comment block declares more comments than it holds: metaflac reads it, but what
// it writes back no reader can open. The track stays as it was.
TEST(EmbedCoverFLAC, MetadataMetaflacCannotWriteBackLeavesTheTrackAsItWas) {
  TempDir dir;
  std::string track = dir / "t.flac";
  testing::makeAudio(track, testing::Audio::Flac16_44, {{"artist", "A"}, {"title", "T"}});
  std::string data = readFile(track);
  // Metadata blocks from byte 4: a type byte (bit 7: last block) and a 24-bit length.
  size_t pos = 4;
  // Walks the blocks until type 4, the Vorbis comments. Each step skips the 4 header bytes and the
  // block's length: a first block of 34 bytes moves pos from 4 to 42.
  while ((data[pos] & 0x7F) != 4)
    pos +=
        4 + (uint8_t(data[pos + 1]) << 16 | uint8_t(data[pos + 2]) << 8 | uint8_t(data[pos + 3]));
  size_t length =
      uint8_t(data[pos + 1]) << 16 | uint8_t(data[pos + 2]) << 8 | uint8_t(data[pos + 3]);
  // The block starts with the length of the vendor text; its two low bytes are enough here.
  size_t vendor = uint8_t(data[pos + 4]) | uint8_t(data[pos + 5]) << 8;
  // Skips 4 bytes of block header, 4 of vendor length and the vendor text, which leads to the
  // lowest byte of the comment count.
  size_t count = pos + 8 + vendor;  // little-endian, as Vorbis comments are
  // The count now claims two comments more than the block holds.
  data[count] = static_cast<char>(data[count] + 2);
  // Two stray bytes go in at the block's end, so the length in its header grows by two below. Only
  // the two low bytes of that length are rewritten, as the block is far smaller than 64 KiB.
  data.insert(pos + 4 + length, "\x01\x02");
  length += 2;
  data[pos + 2] = static_cast<char>(length >> 8);
  data[pos + 3] = static_cast<char>(length);
  writeFile(track, data);
  sh("metaflac --list '" + track + "' >/dev/null");  // readable as it is

  testing::makeImage(dir / "c.jpg");
  CaptureStdout out;
  Error err = embedCoverFLAC(track, readFile(dir / "c.jpg"));
  ASSERT_TRUE(err);
  // Compared byte by byte with the damaged input: the track must not even be repaired.
  EXPECT_TRUE(readFile(track) == data) << err.text();
  // Neither the hidden copy nor any other file remains beside the track.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"c.jpg", "t.flac"}));
}

}  // namespace
}  // namespace tw
