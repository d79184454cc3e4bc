#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "files/files.h"

namespace tw {
namespace {

// The folder's non-folder entries whose extension, in lower case, is one of `exts`. A link is
// judged from the entry itself, so a link to a track counts as a track.
Result<std::vector<std::string>> filesWithExtension(const std::string& dir,
                                                    std::initializer_list<std::string_view> exts) {
  auto entries = listDir(dir);
  if (!entries) return entries.error();
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    std::string ext = toLower(extension(e.name));
    for (auto want : exts) {
      if (ext == want) {
        out.push_back(joinPath(dir, e.name));
        break;
      }
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> getAudioFiles(const std::string& dir) {
  return filesWithExtension(dir, {".flac", ".mp3"});
}

Result<std::vector<std::string>> getLyricFiles(const std::string& dir) {
  return filesWithExtension(dir, {".lrc"});
}

}  // namespace tw
