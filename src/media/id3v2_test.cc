/*
 * Checks the reading, rendering and picture replacement of tags on byte strings put together in
 * memory, without opening a file. Expected tags are built with the same helpers as the input, so
 * whole tags can be compared byte for byte, and some tests render what they parsed or parse what
 * they rendered. Literals holding zero bytes carry a length or the s suffix, since a plain char
 * pointer would end at the first zero.
 */
#include "media/id3v2.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "testing/tag_fixture.h"

namespace tw::id3v2 {
namespace {

using namespace std::string_literals;

using testing::be32;
using testing::frame;
using testing::pictureBody;
using testing::synchsafe;
using testing::tag;
using testing::textBody;
using testing::unsynchronise;

std::vector<std::string> ids(const Tag& t) {
  std::vector<std::string> out;
  for (const auto& f : t.frames) out.push_back(f.id);
  return out;
}

// A function returning a value cannot use ASSERT, so a failed parse is recorded with EXPECT and an
// empty tag returned instead of reading a value that is not there.
Tag parsed(const std::string& data) {
  auto t = parseTag(data);
  EXPECT_TRUE(t.ok()) << t.error().text();
  return t.ok() ? *t : Tag{};
}

// In the frame past the tag, TIT2 claims 100 bytes where 3 are left; the "audio" behind the tag
// must not count. The last case defeats both readings of a version 4 size: synchsafe(130) is
// stored as 01 02, so 130 lands on TALB, whose size FF FF FF FF is not synchsafe, while the plain
// 0x102 = 258 runs past the 140 bytes left.
TEST(Id3v2Parse, RefusesTagsItCannotRead) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"v2.2", tag(2, 0, "TT2\0\0\x04\0abc"s), "unsupported version of ID3 tag"},
      {"v2.5", tag(5, 0, ""), "unsupported version of ID3 tag"},
      {"short header", std::string("ID3\x03\0", 5), "error by parsing tag header: unexpected EOF"},
      {"size not synchsafe", std::string("ID3\x04\0\0\0\0\x80\0", 10),
       "error by parsing tag header: tag size is not a synchsafe integer"},
      {"frame past the tag", tag(3, 0, "TIT2" + be32(100) + std::string(2, '\0') + "abc") + "audio",
       "frame went over tag area"},
      {"extended header past the tag", tag(3, 0x40, be32(50) + std::string(6, '\0')),
       "error by parsing tag header: extended header went over tag area"},
      // Frames that follow a size no reading makes sense of are not dropped as padding.
      {"v4 size byte with high bit, too large as a plain number",
       tag(4, 0,
           frame(4, "TIT2", textBody("One")) + "TPE1\0\0\x80\x01\0\0x"s +
               frame(4, "TALB", textBody("Two"))),
       "frame size is not a synchsafe integer"},
      {"v4 sizes that land off a frame either way",
       tag(4, 0,
           frame(4, "TIT2", textBody("One")) + "TPE1" + synchsafe(130) + "\0\0"s +
               textBody(std::string(129, 'x')) + "TALB\xff\xff\xff\xff\0\0"s),
       "frame size is not a synchsafe integer"},
  };
  for (const auto& c : cases) {
    auto t = parseTag(c.data);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().text(), c.error) << c.name;
  }
}

TEST(Id3v2Parse, NoTagGivesAnEmptyVersion4Tag) {
  for (std::string data : {std::string(), std::string("ID"), std::string("\xFF\xFB\x90\0", 4)}) {
    Tag t = parsed(data);
    EXPECT_EQ(t.version, 4);
    EXPECT_TRUE(t.frames.empty());
    EXPECT_EQ(tagLength(data), 0u);
  }
}

TEST(Id3v2Parse, StopsWithoutErrorAtPaddingAndTheEndOfTheFile) {
  std::string title = frame(4, "TIT2", textBody("One"));
  // Behind the padding, this frame must stay unread, hence the count of 1. Cut at 10 + 14 + 12
  // bytes, the file holds its header and 2 of its 4 body bytes, and the partial frame is left out;
  // cut at 40, both frames are whole (10 + 14 + 14 = 38).
  std::string after = frame(4, "TPE1", textBody("Two"));
  struct Case {
    const char* name;
    std::string data;
    size_t frames;
  } cases[] = {
      {"zero padding", tag(4, 0, title + std::string(64, '\0') + after), 1},
      {"frame ID of 0 bytes", tag(4, 0, title + "\0\0\0\0"s + synchsafe(3) + "\0\0abc" + after), 1},
      {"less than a header left", tag(4, 0, title + "TPE1\0"s), 1},
      {"file ends inside a frame", tag(4, 0, title + after).substr(0, 10 + title.size() + 12), 1},
      {"file ends inside the tag", tag(4, 0, title + after + std::string(100, '\0')).substr(0, 40),
       2},
      // In version 3 a size byte with its high bit is an ordinary size: the frame is read.
      {"v3 plain size", tag(3, 0, frame(3, "TIT2", textBody(std::string(200, 'x')))), 1},
  };
  for (const auto& c : cases) {
    auto t = parseTag(c.data);
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().text();
    EXPECT_EQ(t->frames.size(), c.frames) << c.name;
  }
}

// Forms other taggers write that a strict reading would take for the end of the frames.
TEST(Id3v2Parse, ReadsOnPastEmptyFramesPlainVersion4SizesAndAFalseExtendedHeaderFlag) {
  // Below 128 a size is stored alike in both forms, so only longer bodies tell them apart. Without
  // a high bit, 0x100 is valid as synchsafe too, but 128 bytes on lies among the u's, while 256
  // bytes on lies the next frame header.
  std::string text300 = textBody(std::string(299, 't'));  // size 0x12C: read as synchsafe, 172
  std::string text256 = textBody(std::string(255, 'u'));  // 0x100, no high bit: 128
  std::string picture = pictureBody("Front", std::string(36000, 'p'));  // 0x8CB3: high bit set
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> ids;
    std::string lastBody;
  } cases[] = {
      {"v4, an empty first frame",
       tag(4, 0,
           frame(4, "TENC", "") + frame(4, "TIT2", textBody("T")) +
               frame(4, "TRCK", textBody("1")) + frame(4, "COMM", "\0eng\0c"s)),
       {"TIT2", "TRCK", "COMM"},
       "\0eng\0c"s},
      {"v3, an empty frame in the middle",
       tag(3, 0,
           frame(3, "TIT2", textBody("T")) + frame(3, "WOAR", "") +
               frame(3, "TPE1", textBody("A")) + frame(3, "TALB", textBody("B"))),
       {"TIT2", "TPE1", "TALB"},
       textBody("B")},
      // frame(3, ...) writes the sizes as plain numbers.
      {"v4 with plain sizes",
       tag(4, 0,
           frame(3, "TIT2", text300) + frame(3, "TPE1", textBody("A")) + frame(3, "APIC", picture) +
               frame(3, "TALB", text256) + std::string(100, '\0')),
       {"TIT2", "TPE1", "APIC", "TALB"},
       text256},
      {"v4 with plain sizes that have no high bit",
       tag(4, 0, frame(3, "TALB", text256) + frame(3, "TIT2", textBody("T"))),
       {"TALB", "TIT2"},
       textBody("T")},
      {"v3, extended header flag, frames at once",
       tag(3, 0x40, frame(3, "TIT2", textBody("T")) + frame(3, "TPE1", textBody("A"))),
       {"TIT2", "TPE1"},
       textBody("A")},
      {"v4, extended header flag, frames at once",
       tag(4, 0x40, frame(4, "TIT2", textBody("T")) + frame(4, "TPE1", text256)),
       {"TIT2", "TPE1"},
       text256},
  };
  // Under a false extended header flag, "TIT2" stands where that header's size would be; in
  // version 3 this reads as 0x54495432, over 1.4 billion and far past the tag.
  for (const auto& c : cases) {
    auto t = parseTag(c.data);
    if (!t.ok()) {
      ADD_FAILURE() << c.name << ": " << t.error().text();
      continue;
    }
    EXPECT_EQ(ids(*t), c.ids) << c.name;
    if (!t->frames.empty()) {
      EXPECT_EQ(t->frames.back().body, c.lastBody) << c.name;
    }
  }
}

TEST(Id3v2Parse, UndoesVersion3TagUnsynchronisationAndSkipsTheExtendedHeader) {
  std::string body = textBody("\xFF\xE0 \xFF\x00!"s);
  // The version 3 extended header size leaves out its own four bytes, so 6 means 10 bytes to skip.
  // The frame sizes count the bytes before unsynchronisation, so the parser has to undo it for the
  // whole tag before it walks the frames.
  std::string content = be32(6) + std::string("\0\0\0\0\0\0", 6) + frame(3, "TIT2", body) +
                        frame(3, "PRIV", "\xFF") + std::string(8, '\0');
  Tag t = parsed(tag(3, 0x80 | 0x40, unsynchronise(content)) + "\xFF\xFB");
  ASSERT_EQ(ids(t), (std::vector<std::string>{"TIT2", "PRIV"}));
  EXPECT_EQ(t.version, 3);
  EXPECT_EQ(t.frames[0].body, body);
  EXPECT_EQ(t.frames[1].body, "\xFF");

  auto out = renderTag(t);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, tag(3, 0, frame(3, "TIT2", body) + frame(3, "PRIV", "\xFF")));
}

TEST(Id3v2Parse, UndoesVersion4TagUnsynchronisationFrameByFrame) {
  std::string grouped = "\x07" + textBody("\xFF\xE0");  // group byte, then the text
  // In version 4 the extended header size includes its own four bytes, and frame sizes count the
  // bytes as unsynchronised, so a body is cut out first and undone afterwards. Only the first
  // frame has its own 0x02 flag; the second is undone on the tag's flag alone. Left set, 0x02
  // would make a later reader undo the body twice.
  std::string content = synchsafe(6) + "\x01\0"s +
                        frame(4, "TIT2", unsynchronise(grouped), 0, 0x40 | 0x02) +
                        frame(4, "TPE1", unsynchronise(textBody("\xFF\xFF")));
  Tag t = parsed(tag(4, 0x80 | 0x40, content));
  ASSERT_EQ(ids(t), (std::vector<std::string>{"TIT2", "TPE1"}));
  EXPECT_EQ(t.frames[0].body, grouped);
  EXPECT_EQ(t.frames[0].format, 0x40);  // still grouped, no longer unsynchronised
  EXPECT_EQ(t.frames[1].body, textBody("\xFF\xFF"));
  EXPECT_EQ(t.frames[1].format, 0);
}

TEST(Id3v2Parse, FooterBelongsToTheTagOnlyWhenItIsThere) {
  std::string frames = frame(4, "TIT2", textBody("x"));
  std::string withFooter = tag(4, 0x10, frames);
  // A footer repeats the header's version, flags and size behind "3DI". That size leaves the
  // footer out, so the tag takes 10 + 12 + 10 = 32 bytes.
  withFooter += "3DI" + withFooter.substr(3, 7);
  EXPECT_EQ(audioOffset(withFooter + "\xFF\xFB"), withFooter.size());
  EXPECT_EQ(parsed(withFooter).frames.size(), 1u);

  std::string noFooter = tag(4, 0x10, frames);
  // Twelve bytes follow, enough to fill a footer, so it is their content and not the end of the
  // data that shows it is absent.
  EXPECT_EQ(audioOffset(noFooter + "\xFF\xFB\x90\0abcdefgh"s), noFooter.size());
  // The flag means nothing in version 3.
  std::string v3 = tag(3, 0x10, frame(3, "TIT2", textBody("x")));
  // These ten bytes have the form of a footer and still count as audio.
  EXPECT_EQ(audioOffset(v3 + "3DI\x03\0\x10\0\0\0\0"s), v3.size());
}

TEST(Id3v2Render, WritesSizesAsTheVersionDoesTextFramesFirstFlagsKept) {
  std::string big(200, 'p');
  for (int version : {3, 4}) {
    Tag t{version,
          {{"APIC", 0, 0, "a"},
           {"TIT2", 0x60, 0, textBody("t")},
           {"COMM", 0, 0, "c"},
           {"TPE1", 0, 0, textBody("p")},
           {"APIC", 0, 0x20, big},
           {"TXXX", 0, 0, "x"}}};
    auto out = renderTag(t);
    ASSERT_TRUE(out.ok());
    // 200 is 1 * 128 + 72, so 01 48 as synchsafe against a plain C8. The other sizes are below 128
    // and the same in both versions, so be32 serves for them.
    std::string sizeOfBig = version == 4 ? std::string("\0\0\x01\x48", 4) : be32(200);
    std::string frames = "TIT2" + be32(2) + "\x60\0"s + textBody("t") + "TPE1" + be32(2) +
                         std::string(2, '\0') + textBody("p") + "APIC" + be32(1) +
                         std::string(2, '\0') + "a" + "COMM" + be32(1) + std::string(2, '\0') +
                         "c" + "APIC" + sizeOfBig + std::string("\0\x20", 2) + big + "TXXX" +
                         be32(1) + std::string(2, '\0') + "x";
    EXPECT_EQ(*out, tag(version, 0, frames)) << version;
    EXPECT_EQ(ids(parsed(*out)),
              (std::vector<std::string>{"TIT2", "TPE1", "APIC", "COMM", "APIC", "TXXX"}));
  }
}

TEST(Id3v2Picture, FrameLayout) {
  Frame f = pictureFrame("image/png", "Cover", "DATA");
  EXPECT_EQ(f.id, "APIC");
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.format, 0);
  // The parts add up to 1 + 9 + 1 + 1 + 5 + 1 + 4 = 22 bytes. The literal is split because the C
  // of "Cover" is a hex digit and would be drawn into the \x03 before it.
  EXPECT_EQ(f.body, std::string("\x03image/png\0\x03"
                                "Cover\0DATA",
                                22));
}

std::string compressed(const std::string& s) {
  // n goes in as the room available and comes back as the length used, to which the string is then
  // cut.
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
            s.size(), 9);
  out.resize(n);
  return out;
}

TEST(Id3v2Picture, ReplacesEveryPictureDescribedCoverWhateverItsFormKeepsOthers) {
  std::string utf16 = std::string("\xFF\xFE", 2) + std::string("C\0o\0v\0e\0r\0\0\0", 12);
  std::string cover = pictureBody("Cover", "old", 0, 0);
  // Three frames hold "Cover" in forms that must be recognised: UTF-16 with a byte order mark,
  // compressed behind a four-byte length (0x80), and grouped behind one byte (0x20). "Cover2"
  // shows that the whole description has to match, not just its beginning.
  Tag t{3,
        {{"APIC", 0, 0, pictureBody("Back", "b", 3, 4)},
         {"APIC", 0, 0, std::string("\x01image/jpeg\0\x03", 13) + utf16 + "old"},
         {"TIT2", 0, 0, textBody("t")},
         {"APIC", 0, 0, pictureBody("Cover2", "c")},
         {"APIC", 0, 0x80, be32(static_cast<uint32_t>(cover.size())) + compressed(cover)},
         {"APIC", 0, 0x40, "\x01" + cover},  // encrypted: its description cannot be read
         {"APIC", 0, 0x20, "\x05" + cover}}};
  putPicture(t, "Cover", pictureFrame("image/jpeg", "Cover", "new"));
  // Seven frames less three matches plus the new one, which stands at index 1 where the first
  // match was.
  ASSERT_EQ(t.frames.size(), 5u);
  EXPECT_EQ(t.frames[0].body, pictureBody("Back", "b", 3, 4));
  EXPECT_EQ(t.frames[1].body, pictureFrame("image/jpeg", "Cover", "new").body);
  EXPECT_EQ(t.frames[2].id, "TIT2");
  EXPECT_EQ(t.frames[3].body, pictureBody("Cover2", "c"));
  EXPECT_EQ(t.frames[4].format, 0x40);

  // Version 4: grouping byte and data length indicator in front of the content.
  Tag v4{4, {{"APIC", 0, 0x40 | 0x01, "\x09" + synchsafe(cover.size()) + cover}}};
  // 0x40 means grouping here but encryption in the version 3 tag above, so the version passed in
  // decides whether the description can be read. Five bytes precede the content: the group byte
  // and four of length.
  EXPECT_TRUE(isPictureDescribed(v4.frames[0], 4, "Cover"));
  putPicture(v4, "Cover", pictureFrame("image/png", "Cover", "new"));
  ASSERT_EQ(v4.frames.size(), 1u);
  EXPECT_EQ(v4.frames[0].format, 0);

  Tag none;
  putPicture(none, "Cover", pictureFrame("image/png", "Cover", "x"));
  EXPECT_EQ(ids(none), std::vector<std::string>{"APIC"});
}

}  // namespace
}  // namespace tw::id3v2
