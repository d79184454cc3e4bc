#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/fs.h"
#include "base/settings.h"
#include "base/text.h"
#include "files/file_ops.h"
#include "files/files.h"

namespace tw {

bool copyModeOn() { return toLower(env("COPYMODE")) == "true"; }

namespace {

// The device of the folder, or of the nearest folder above it that exists (where it would be
// made); none when it cannot be examined.
std::optional<dev_t> deviceOf(std::string path) {
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (errno != ENOENT) return std::nullopt;
    std::string up = dirName(path);
    if (up == path) return std::nullopt;
    path = up;
  }
}

}  // namespace

bool onDifferentFileSystems(const std::string& a, const std::string& b) {
  auto da = deviceOf(cleanPath(a)), db = deviceOf(cleanPath(b));
  return da && db && *da != *db;
}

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
