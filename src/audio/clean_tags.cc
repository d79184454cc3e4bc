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
    // Only plain files: metaflac would write through a link into a file outside the album, and
    // opening a FIFO would block it, and the album import with it, for good.
    if (!entry.isRegular) continue;
    std::string path = joinPath(dir, entry.name);
    if (auto err = rmDescAndCommentTags(path); err)
      printLine({"Failed to clean comment and description tags:", err.text()});
  }
  return {};
}

}  // namespace tw
