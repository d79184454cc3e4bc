#include "audio/audio.h"
#include "base/console.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/cmd.h"

namespace tw {

Error rmDescAndCommentTags(const std::string& trackpath) {
  if (!endsWith(toLower(trackpath), ".flac")) return {};
  // A track named "-x.flac" must reach metaflac as a file, never as an option.
  return runCmd("metaflac",
                {"--remove-tag=COMMENT", "--remove-tag=DESCRIPTION", safeArgPath(trackpath)});
}

Error cleanAlbumTags(const std::string& dir) {
  auto entries = listDir(dir);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    if (entry.isDir) continue;
    if (auto err = rmDescAndCommentTags(joinPath(dir, entry.name)); err)
      printLine({"Failed to clean comment and description tags:", err.text()});
  }
  return {};
}

}  // namespace tw
