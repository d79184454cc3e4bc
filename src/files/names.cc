#include <fmt/format.h>

#include <string>

#include "files/files.h"

namespace tw {

std::string sanitize(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // Byte by byte is character by character here: every mapped character is ASCII, and the bytes
  // of a multi-byte UTF-8 character never look like ASCII.
  for (char c : s) {
    switch (c) {
      case '/':
      case '\\':
        out += '_';
        break;
      case ':':
        out += '-';
        break;
      case '?':
      case '*':
      case '"':
      case '<':
      case '>':
      case '|':
        break;
      default:
        out += c;
    }
  }
  // Joined to a folder, ".." would name its parent.
  if (out == "..") return "";
  return out;
}

std::string albumFolderName(const MusicMetadata& md) {
  std::string name = fmt::format("[{}] {}", md.Date.empty() ? md.Year : md.Date, md.Album);
  if (!md.Quality.empty()) name += fmt::format(" [{}]", md.Quality);
  return name;
}

}  // namespace tw
