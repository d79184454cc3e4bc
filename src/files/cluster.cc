#include <string>

#include "base/fs.h"
#include "files/file_ops.h"
#include "files/files.h"
#include "metadata/metadata.h"

namespace tw {

Error cluster(const std::string& importDir) {
  auto tracks = getAudioFiles(importDir);
  if (!tracks) return tracks.error();
  for (const auto& track : *tracks) {
    auto tags = readTags(track);
    if (!tags) return tags.error();
    // An empty album tag names the import folder itself: such a track stays where it is.
    std::string albumDir = joinPath(importDir, sanitize(tags->Album));
    if (auto err = files::mkdirAll(albumDir, 0755); err) return err;
    if (auto err = files::renameFile(track, joinPath(albumDir, baseName(track))); err) return err;
  }
  return {};
}

}  // namespace tw
