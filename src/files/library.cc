#include <sys/stat.h>

#include <string>

#include "base/console.h"
#include "base/fs.h"
#include "base/settings.h"
#include "base/text.h"
#include "files/file_ops.h"
#include "files/files.h"

namespace tw {

bool copyModeOn() { return toLower(env("COPYMODE")) == "true"; }

Error moveToLibrary(const std::string& libraryDir, const MusicMetadata& md, const std::string& path,
                    placedFiles& placed) {
  // Joining cleans the path: an empty artist puts the album folder straight into the library.
  std::string destDir =
      joinPath(joinPath(libraryDir, sanitize(md.Artist)), sanitize(albumFolderName(md)));
  if (auto err = files::mkdirAll(destDir, 0755); err) return err;
  std::string dest = joinPath(destDir, baseName(path));
  printLine({"→ Moving:", path, "→", dest});
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0 && placed.contains(st.st_dev, st.st_ino))
    return Error::make("already placed by this run: " + dest);
  Error err = copyModeOn() ? copy(path, dest) : files::renameFile(path, dest);
  if (err) return err;
  if (::lstat(dest.c_str(), &st) == 0) placed.add(st.st_dev, st.st_ino);
  return {};
}

}  // namespace tw
