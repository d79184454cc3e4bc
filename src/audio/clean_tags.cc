#include <sys/stat.h>

#include "audio/audio.h"
#include "base/console.h"
#include "base/fs.h"
#include "base/text.h"
#include "cmd/cmd.h"

namespace tw {
namespace {

// A FIFO, socket or device is no track, and opening one (a FIFO above all) can block metaflac,
// and with it the album import, for good.
bool isSpecialFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

}  // namespace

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
    std::string path = joinPath(dir, entry.name);
    if (isSpecialFile(path)) continue;
    if (auto err = rmDescAndCommentTags(path); err)
      printLine({"Failed to clean comment and description tags:", err.text()});
  }
  return {};
}

}  // namespace tw
