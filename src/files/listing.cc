#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "files/files.h"

namespace tw {
namespace {

// The folder's regular files whose extension, in lower case, is one of `exts`. Each entry is
// judged from itself, without following links: a link (even to a track), a FIFO, a socket or a
// device is no track and no lyrics file, so no step reads or writes through it.
Result<std::vector<std::string>> filesWithExtension(const std::string& dir,
                                                    std::initializer_list<std::string_view> exts) {
  auto entries = listDir(dir);
  if (!entries) return entries.error();
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (!e.isRegular) continue;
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
