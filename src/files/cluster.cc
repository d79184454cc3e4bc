#include <sys/stat.h>

#include <string>

#include "base/console.h"
#include "base/fs.h"
#include "files/file_ops.h"
#include "files/files.h"
#include "metadata/metadata.h"

namespace tw {
namespace {

// Moves one loose track into the folder named after its album tag; an empty album tag (or one
// that names the import folder itself) leaves it where it is.
Error clusterTrack(const std::string& importDir, const std::string& track) {
  auto tags = readTags(track);
  if (!tags) return wrap(tags.error(), "reading tags");
  std::string albumDir = joinPath(importDir, sanitize(tags->Album));
  if (albumDir == cleanPath(importDir)) return {};
  // Judged without following links: a linked "album folder" would take the track out of the
  // import folder.
  struct stat st;
  if (::lstat(albumDir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Error::make(albumDir + " is a symbolic link, not a folder");
  if (auto err = files::mkdirAll(albumDir, 0755); err) return err;
  // A file already in the album folder under that name is never replaced.
  return files::renameNoReplace(track, joinPath(albumDir, baseName(track)));
}

}  // namespace

Error cluster(const std::string& importDir) {
  auto tracks = getAudioFiles(importDir);
  if (!tracks) return tracks.error();
  // One track that cannot be clustered stays where it is and takes no other track with it.
  for (const auto& track : *tracks) {
    if (auto err = clusterTrack(importDir, track); err)
      printLine({"Leaving loose track where it is:", track, err.text()});
  }
  return {};
}

}  // namespace tw
