#include "media/id3v2.h"

#include <zlib.h>

#include <algorithm>

namespace tw::id3v2 {
namespace {

// Tag header flags.
constexpr uint8_t kTagUnsync = 0x80;
constexpr uint8_t kTagExtendedHeader = 0x40;
constexpr uint8_t kTagFooter = 0x10;  // version 4 only

// Second frame flag byte, version 4.
constexpr uint8_t kV4Grouping = 0x40;
constexpr uint8_t kV4Compression = 0x08;
constexpr uint8_t kV4Encryption = 0x04;
constexpr uint8_t kV4Unsync = 0x02;
constexpr uint8_t kV4DataLength = 0x01;
// Second frame flag byte, version 3.
constexpr uint8_t kV3Compression = 0x80;
constexpr uint8_t kV3Encryption = 0x40;
constexpr uint8_t kV3Grouping = 0x20;

constexpr uint32_t kSynchsafeLimit = 0x0FFFFFFF;

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool isSynchsafe(std::string_view four) {
  return std::none_of(four.begin(), four.begin() + 4,
                      [](char c) { return static_cast<uint8_t>(c) & 0x80; });
}

uint32_t synchsafeValue(std::string_view four) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = (v << 7) | (byteAt(four, i) & 0x7F);
  return v;
}

uint32_t be32(std::string_view four) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = (v << 8) | byteAt(four, i);
  return v;
}

void putSynchsafe(std::string& out, uint32_t v) {
  for (int shift = 21; shift >= 0; shift -= 7) out += static_cast<char>((v >> shift) & 0x7F);
}

void putBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Unsynchronisation put a 0 byte after every 0xFF; this takes them out again.
std::string undoUnsync(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    out += in[i];
    if (byteAt(in, i) == 0xFF && i + 1 < in.size() && in[i + 1] == 0) i++;
  }
  return out;
}

Error headerError(std::string_view cause) {
  return Error::make("error by parsing tag header: " + std::string(cause));
}

bool isTextFrame(const Frame& f) { return !f.id.empty() && f.id[0] == 'T' && f.id != "TXXX"; }

// The first `limit` bytes of a zlib stream's output; empty when the stream is broken before that.
std::optional<std::string> inflatePrefix(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::string out(limit, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(limit);
  int rc = Z_OK;
  while (rc == Z_OK && zs.avail_out > 0) rc = inflate(&zs, Z_SYNC_FLUSH);
  size_t produced = limit - zs.avail_out;
  inflateEnd(&zs);
  if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) return std::nullopt;
  out.resize(produced);
  return out;
}

// Whether the encoded text at the start of `s` (ended by its terminator) equals the ASCII text
// `want`, for the text encodings 0 (Latin-1), 1 (UTF-16 with byte order mark), 2 (UTF-16BE) and
// 3 (UTF-8).
bool encodedTextEquals(uint8_t encoding, std::string_view s, std::string_view want) {
  if (encoding == 0 || encoding == 3) {
    size_t end = s.find('\0');
    return end != std::string_view::npos && s.substr(0, end) == want;
  }
  if (encoding != 1 && encoding != 2) return false;
  bool bigEndian = true;
  size_t i = 0;
  if (encoding == 1 && s.size() >= 2) {
    if (byteAt(s, 0) == 0xFF && byteAt(s, 1) == 0xFE) bigEndian = false, i = 2;
    if (byteAt(s, 0) == 0xFE && byteAt(s, 1) == 0xFF) i = 2;
  }
  size_t matched = 0;
  for (; i + 1 < s.size(); i += 2) {
    unsigned unit =
        bigEndian ? (byteAt(s, i) << 8 | byteAt(s, i + 1)) : (byteAt(s, i + 1) << 8 | byteAt(s, i));
    if (unit == 0) return matched == want.size();
    if (matched == want.size() || unit != static_cast<uint8_t>(want[matched])) return false;
    matched++;
  }
  return false;
}

}  // namespace

uint64_t tagLength(std::string_view head) {
  if (head.size() < kHeaderSize || head.substr(0, 3) != "ID3") return 0;
  uint64_t len = kHeaderSize + synchsafeValue(head.substr(6, 4));
  if (byteAt(head, 3) == 4 && (byteAt(head, 5) & kTagFooter)) len += kHeaderSize;
  return len;
}

uint64_t audioOffset(std::string_view data) {
  uint64_t len = tagLength(data);
  if (len > kHeaderSize && byteAt(data, 3) == 4 && (byteAt(data, 5) & kTagFooter) &&
      data.size() >= len && data.substr(len - kHeaderSize, 3) != "3DI")
    len -= kHeaderSize;
  return len;
}

namespace {

// What reading the frame area one way made of it.
struct frameWalk {
  Error err;             // the area cannot be read this way
  bool clean = false;    // the area ends with a frame or with zero padding
  bool validIds = true;  // every frame ID is four capital letters or digits
};

bool isFrameId(std::string_view id) {
  return std::all_of(id.begin(), id.begin() + 4,
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool allZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

// Reads the frames of `area` from `start` on, their sizes synchsafe or (`plainSizes`) plain
// 32-bit numbers, into `out` when it is given. A frame of size 0 holds nothing and is passed
// over. A header that begins with a 0 byte ends the frames: no frame ID begins with one, and
// written back as a frame it would end the tag for every reader, hiding the frames after it.
frameWalk walkFrames(std::string_view area, size_t start, int major, bool plainSizes,
                     bool truncated, bool unsyncFrames, std::vector<Frame>* out) {
  frameWalk walk;
  size_t pos = start;
  for (;;) {
    if (area.size() - pos < kHeaderSize || area[pos] == '\0') {
      walk.clean = allZero(area.substr(pos));
      return walk;
    }
    std::string_view header = area.substr(pos, kHeaderSize);
    if (!isFrameId(header)) walk.validIds = false;
    std::string_view sizeBytes = header.substr(4, 4);
    uint32_t size;
    if (major == 4 && !plainSizes) {
      if (!isSynchsafe(sizeBytes)) {
        walk.err = Error::make("frame size is not a synchsafe integer");
        return walk;
      }
      size = synchsafeValue(sizeBytes);
    } else {
      size = be32(sizeBytes);
    }
    if (size > area.size() - pos - kHeaderSize) {
      if (truncated) return walk;  // the file ended inside the tag
      walk.err = Error::make("frame went over tag area");
      return walk;
    }
    if (size > 0 && out) {
      Frame f{std::string(header.substr(0, 4)), byteAt(header, 8), byteAt(header, 9),
              std::string(area.substr(pos + kHeaderSize, size))};
      if (unsyncFrames) {
        f.body = undoUnsync(f.body);
        f.format &= static_cast<uint8_t>(~kV4Unsync);
      }
      out->push_back(std::move(f));
    }
    pos += kHeaderSize + size;
  }
}

}  // namespace

Result<Tag> parseTag(std::string_view data) {
  Tag tag;
  if (data.size() < 3 || data.substr(0, 3) != "ID3") return tag;
  if (data.size() < kHeaderSize) return headerError("unexpected EOF");
  uint8_t major = byteAt(data, 3);
  if (major < 3 || major > 4) return Error::make("unsupported version of ID3 tag");
  uint8_t flags = byteAt(data, 5);
  if (!isSynchsafe(data.substr(6, 4))) return headerError("tag size is not a synchsafe integer");
  tag.version = major;
  uint64_t declaredEnd = kHeaderSize + synchsafeValue(data.substr(6, 4));
  // A tag that claims more than the file holds ends with the file.
  bool truncated = data.size() < declaredEnd;
  std::string_view area = data.substr(kHeaderSize, declaredEnd - kHeaderSize);

  // In version 3 the whole tag is unsynchronised; in version 4 each frame on its own.
  std::string plain;
  bool unsyncFrames = false;
  if (flags & kTagUnsync) {
    if (major == 3) {
      plain = undoUnsync(area);
      area = plain;
    } else {
      unsyncFrames = true;
    }
  }

  // Where the frames begin: after the extended header when the flags announce one.
  Error extError;
  size_t extSize = 0;
  if (flags & kTagExtendedHeader) {
    if (area.size() < 4) {
      extError = headerError("extended header went over tag area");
    } else if (major == 3) {
      extSize = 4 + uint64_t{be32(area)};  // the size leaves out its own four bytes
    } else if (!isSynchsafe(area)) {
      extError = headerError("extended header size is not synchsafe");
    } else {
      extSize = synchsafeValue(area);
      if (extSize < 6) extError = headerError("extended header too small");
    }
    if (!extError && extSize > area.size())
      extError = headerError("extended header went over tag area");
  }

  // The tag as declared comes first. Taggers known to get it wrong wrote version 4 frame sizes
  // as plain numbers, or set the extended header flag with the frames following at once; such
  // a tag is read the other way when only that way does every frame land on the next one. When
  // no way reads the whole area, the tag as declared gives the error, so that the file is left
  // as it is rather than written back without the frames that could not be read.
  struct layout {
    size_t start;
    bool plainSizes;
  };
  std::vector<layout> layouts;
  if (!extError) layouts.push_back({extSize, major == 3});
  if (!extError && major == 4) layouts.push_back({extSize, true});
  if ((flags & kTagExtendedHeader) && area.size() >= kHeaderSize && isFrameId(area)) {
    layouts.push_back({0, major == 3});
    if (major == 4) layouts.push_back({0, true});
  }
  const layout* chosen = nullptr;
  for (const auto& l : layouts) {
    frameWalk w = walkFrames(area, l.start, major, l.plainSizes, truncated, false, nullptr);
    // Another reading must find nothing but frames: chance alone seldom lands on them.
    bool declared = &l == &layouts.front() && !extError;
    if (!w.err && w.clean && (declared || w.validIds)) {
      chosen = &l;
      break;
    }
  }
  if (!chosen) {
    if (extError) return extError;
    chosen = &layouts.front();
  }
  frameWalk walk = walkFrames(area, chosen->start, major, chosen->plainSizes, truncated,
                              unsyncFrames, &tag.frames);
  if (walk.err) return walk.err;
  return tag;
}

Result<std::string> renderTag(const Tag& tag) {
  uint64_t total = 0;
  for (const auto& f : tag.frames) total += kHeaderSize + f.body.size();
  if (total > kSynchsafeLimit)
    return Error::make("tag of " + std::to_string(total) + " bytes is too large for ID3v2");
  std::string out = "ID3";
  out += static_cast<char>(tag.version);
  out += '\0';
  out += '\0';
  putSynchsafe(out, static_cast<uint32_t>(total));
  out.reserve(kHeaderSize + total);
  for (bool text : {true, false}) {
    for (const auto& f : tag.frames) {
      if (isTextFrame(f) != text) continue;
      out.append(f.id, 0, 4);
      out.append(4 - std::min<size_t>(f.id.size(), 4), ' ');
      auto size = static_cast<uint32_t>(f.body.size());
      if (tag.version == 4) {
        putSynchsafe(out, size);
      } else {
        putBe32(out, size);
      }
      out += static_cast<char>(f.status);
      out += static_cast<char>(f.format);
      out += f.body;
    }
  }
  return out;
}

std::optional<std::string> frameContent(const Frame& frame, int version, size_t limit) {
  std::string_view b = frame.body;
  std::string plain;
  bool compressed;
  auto skip = [&b](size_t n) {
    if (b.size() < n) return false;
    b.remove_prefix(n);
    return true;
  };
  if (version == 4) {
    if (frame.format & kV4Unsync) {
      plain = undoUnsync(b);
      b = plain;
    }
    if ((frame.format & kV4Grouping) && !skip(1)) return std::nullopt;
    if (frame.format & kV4Encryption) return std::nullopt;
    if ((frame.format & kV4DataLength) && !skip(4)) return std::nullopt;
    compressed = frame.format & kV4Compression;
  } else {
    compressed = frame.format & kV3Compression;
    if (compressed && !skip(4)) return std::nullopt;
    if (frame.format & kV3Encryption) return std::nullopt;
    if ((frame.format & kV3Grouping) && !skip(1)) return std::nullopt;
  }
  if (compressed) return inflatePrefix(b, limit);
  return std::string(b.substr(0, limit));
}

Frame pictureFrame(std::string_view mime, std::string_view description, std::string_view data) {
  Frame f{"APIC", 0, 0, {}};
  f.body.reserve(3 + mime.size() + description.size() + data.size());
  f.body += '\x03';  // UTF-8
  f.body.append(mime);
  f.body += '\0';
  f.body += '\x03';  // front cover
  f.body.append(description);
  f.body += '\0';
  f.body.append(data);
  return f;
}

bool isPictureDescribed(const Frame& frame, int version, std::string_view description) {
  if (frame.id != "APIC") return false;
  // Encoding, MIME type, picture type and description stand in the first bytes.
  auto content = frameContent(frame, version, 4096);
  if (!content || content->empty()) return false;
  std::string_view s = *content;
  uint8_t encoding = byteAt(s, 0);
  size_t mimeEnd = s.find('\0', 1);
  if (mimeEnd == std::string_view::npos || mimeEnd + 2 > s.size()) return false;
  return encodedTextEquals(encoding, s.substr(mimeEnd + 2), description);
}

void putPicture(Tag& tag, std::string_view description, Frame picture) {
  auto& frames = tag.frames;
  auto first = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) {
    return isPictureDescribed(f, tag.version, description);
  });
  if (first == frames.end()) {
    frames.push_back(std::move(picture));
    return;
  }
  *first = std::move(picture);
  auto rest = std::remove_if(first + 1, frames.end(), [&](const Frame& f) {
    return isPictureDescribed(f, tag.version, description);
  });
  frames.erase(rest, frames.end());
}

}  // namespace tw::id3v2
