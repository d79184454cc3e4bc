// ID3v2 tags of MP3 files, as the cover embedding needs them: read a tag of version 2.3 or 2.4
// with all its frames, put an attached picture into it, and write the file anew with the new tag
// in front of the unchanged audio. Private to the media module.
//
//   auto file = id3v2::openTagFile(path);
//   if (!file) return wrap(file.error(), "mp3 open");
//   id3v2::putPicture(file->tag, "Cover", id3v2::pictureFrame("image/jpeg", "Cover", bytes));
//   if (auto err = id3v2::saveTagFile(*file); err) return wrap(err, "mp3 save");
//
// Frames are kept as they were stored: their flag bytes and bodies go back unchanged, so
// compressed, encrypted or grouped frames keep their meaning. Only the tag-level forms are
// undone on reading and never written: unsynchronisation of the whole tag, the extended header
// and the footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::id3v2 {

inline constexpr size_t kHeaderSize = 10;

struct Frame {
  std::string id;      // four characters, e.g. "TIT2", "APIC"
  uint8_t status = 0;  // first flag byte (preservation, read only), as read
  uint8_t format = 0;  // second flag byte (compression, encryption, grouping, ...), as read
  std::string body;    // everything after the frame header, as stored
};

struct Tag {
  int version = 4;  // 3 or 4
  std::vector<Frame> frames;
};

// How many bytes at the file's start belong to its tag (header, frames, padding and footer), from
// the first bytes of the file; 0 when the file does not begin with a tag header.
uint64_t tagLength(std::string_view head);

// Where the bytes after the tag begin, given the file's first tagLength() bytes: tagLength(),
// less a footer that the header announces but that is not there (those bytes are audio).
uint64_t audioOffset(std::string_view data);

// Parses the tag at the start of `data`, which holds the file's first tagLength() bytes, or all
// of the file when it is shorter. A file without a tag gives an empty version 4 tag. Frames of
// size 0 are passed over; a header beginning with a 0 byte ends the frames (every reader stops
// there). Version 4 frame sizes written as plain numbers, and an extended header flag with the
// frames following at once, are read as meant when only that reading lands on every frame.
// Anything else it cannot read is an error, never taken for padding: writing the tag back would
// drop the frames behind it.
Result<Tag> parseTag(std::string_view data);

// The tag as written: header, then every frame, text frames first; no padding.
Result<std::string> renderTag(const Tag& tag);

// The plain content of a frame: its body without grouping, encryption and length bytes, with
// frame unsynchronisation and compression undone, at most `limit` bytes of it. Empty when the
// content cannot be read (encrypted, or broken).
std::optional<std::string> frameContent(const Frame& frame, int version, size_t limit);

// An attached picture with encoding UTF-8 and picture type 3 (front cover).
Frame pictureFrame(std::string_view mime, std::string_view description, std::string_view data);
// Whether the frame is an attached picture with this description.
bool isPictureDescribed(const Frame& frame, int version, std::string_view description);
// Puts the picture into the tag in place of the attached pictures described `description` (where
// the first of them stood), or after all frames when there is none.
void putPicture(Tag& tag, std::string_view description, Frame picture);

// An open MP3 file with its parsed tag.
class TagFile {
 public:
  TagFile(TagFile&& other) noexcept;
  TagFile& operator=(TagFile&&) = delete;
  ~TagFile();

  Tag tag;

 private:
  TagFile(std::string path, int fd, unsigned mode, uint64_t audioStart);
  friend Result<TagFile> openTagFile(const std::string& path);
  friend Error saveTagFile(TagFile& file);

  std::string path_;
  int fd_ = -1;
  unsigned mode_ = 0;        // permission bits of the track
  uint64_t audioStart_ = 0;  // where the bytes after the old tag begin
};

// Opens the file and parses its tag. Errors: the system error of opening or reading, "unsupported
// version of ID3 tag", "error by parsing tag header: ...", "frame went over tag area", "frame
// size is not a synchsafe integer".
Result<TagFile> openTagFile(const std::string& path);

// Writes the tag and the bytes that followed the old tag into PATH + "-id3v2" (same permission
// bits), flushes it to disk and renames it over the track. On failure the track is unchanged and
// the sibling removed. The file is closed afterwards either way.
Error saveTagFile(TagFile& file);

}  // namespace tw::id3v2
