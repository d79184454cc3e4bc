#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

// One library album folder's turn-taking: the placements into it hold its mutex, one album at a
// time. Kept while any placement uses it; folders are told apart by the folder itself, so two
// spellings of one folder share one lock.
struct folderLock {
  std::pair<dev_t, ino_t> folder;
  std::mutex mu;
  int users = 0;  // guarded by the table's lock
};

namespace {

struct folderLocks {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, folderLock> byFolder;  // guarded by mu

  static folderLocks& get() {
    static folderLocks locks;
    return locks;
  }
};

}  // namespace

albumPlacement::albumPlacement(const std::string& libraryDir, const MusicMetadata& md,
                               placedFiles& run)
    : run_(run),
      // Joining cleans the path: an empty artist puts the album folder straight into the library.
      destDir_(joinPath(joinPath(libraryDir, sanitize(md.Artist)), sanitize(albumFolderName(md)))) {
  dirErr_ = files::mkdirAll(destDir_, 0755);
  if (dirErr_) return;
  struct stat st;
  if (::stat(destDir_.c_str(), &st) != 0) {
    dirErr_ = Error::fromErrno("stat " + destDir_, errno);
    return;
  }
  auto& locks = folderLocks::get();
  {
    std::lock_guard table(locks.mu);
    const std::pair<dev_t, ino_t> folder{st.st_dev, st.st_ino};
    lock_ = &locks.byFolder[folder];  // map entries stay where they are
    lock_->folder = folder;
    lock_->users++;
  }
  lock_->mu.lock();
}

albumPlacement::~albumPlacement() {
  if (!lock_) return;
  lock_->mu.unlock();
  auto& locks = folderLocks::get();
  std::lock_guard table(locks.mu);
  if (--lock_->users == 0) locks.byFolder.erase(lock_->folder);
}

Error albumPlacement::place(const std::string& path) {
  if (dirErr_) return dirErr_;
  const std::string dest = joinPath(destDir_, baseName(path));
  printLine({"→ Moving:", path, "→", dest});
  const bool copying = copyModeOn();
  Error err;
  struct stat st;
  if (run_.rule() == placementRule::neverReplace) {
    err = copying ? files::copyNoReplace(path, dest) : files::renameNoReplace(path, dest);
    if (err && err.sysErrno() == EEXIST)
      return Error::make(dest + " is already in the library: " + path + " stays where it is");
  } else if (::lstat(dest.c_str(), &st) != 0) {
    // Nothing of that name yet: nothing to replace, whatever appears meanwhile.
    err = copying ? files::copyNoReplace(path, dest) : files::renameNoReplace(path, dest);
  } else if (run_.placedHere(st.st_dev, st.st_ino)) {
    return Error::make("already placed by this run: " + dest);
  } else if (run_.placedMeanwhile(st.st_dev, st.st_ino)) {
    return Error::make("already placed by an import running at the same time: " + dest);
  } else {
    // An earlier run's file: replaced in one step, never removed before the new one is there.
    err = copying ? copy(path, dest) : files::renameFile(path, dest);
  }
  if (err) return err;
  if (::lstat(dest.c_str(), &st) == 0) run_.add(st.st_dev, st.st_ino);
  return {};
}

Error moveToLibrary(const std::string& libraryDir, const MusicMetadata& md, const std::string& path,
                    placedFiles& placed) {
  return albumPlacement(libraryDir, md, placed).place(path);
}

}  // namespace tw
