#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "media/media.h"

namespace tw {
namespace {

const std::set<std::string>& coverNames() {
  static const std::set<std::string> names = {
      "cover.jpg",  "cover.jpeg", "cover.png",  "folder.jpg", "folder.jpeg",
      "folder.png", "album.jpg",  "album.jpeg", "album.png",
  };
  return names;
}

}  // namespace

Result<std::string> FindCoverImage(const std::string& dir) {
  // A folder that cannot be listed holds no cover.
  auto entries = listDir(dir);
  if (entries) {
    for (const auto& e : *entries) {
      // Judged without following links: a linked "cover" could show any file of the machine.
      if (e.isRegular && coverNames().count(toLower(e.name))) return joinPath(dir, e.name);
    }
  }
  return Error::make("no cover image found in " + dir);
}

}  // namespace tw
