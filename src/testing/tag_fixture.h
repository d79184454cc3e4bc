// Hand-built ID3v2 tags for the tests: exact byte layouts, including the forms other taggers write
// (unsynchronisation, extended headers, frame flags) that the service never writes itself.
#pragma once

#include <cstdint>
#include <string>

namespace tw::testing {

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline std::string synchsafe(uint32_t v) {
  return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
          static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

// A frame header (size as the version writes it) and the body.
inline std::string frame(int version, const std::string& id, const std::string& body,
                         uint8_t status = 0, uint8_t format = 0) {
  auto size = static_cast<uint32_t>(body.size());
  return id + (version == 4 ? synchsafe(size) : be32(size)) + static_cast<char>(status) +
         static_cast<char>(format) + body;
}

// The tag header for `content` (frames, padding, extended header) and the content.
inline std::string tag(int version, uint8_t flags, const std::string& content) {
  return std::string("ID3") + static_cast<char>(version) + '\0' + static_cast<char>(flags) +
         synchsafe(static_cast<uint32_t>(content.size())) + content;
}

inline std::string textBody(const std::string& latin1) { return '\0' + latin1; }

inline std::string pictureBody(const std::string& description, const std::string& data,
                               char encoding = 3, char type = 3,
                               const std::string& mime = "image/jpeg") {
  return encoding + mime + '\0' + type + description + '\0' + data;
}

// A 0 byte after every 0xFF, as a tagger does to hide false MPEG syncs.
inline std::string unsynchronise(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (static_cast<uint8_t>(c) == 0xFF) out += '\0';
  }
  return out;
}

}  // namespace tw::testing
