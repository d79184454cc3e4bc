// Placing albums: grouping loose tracks into album folders, listing an album's tracks and lyrics,
// making tag values safe as folder names, and moving (or in copy mode linking or copying) files
// into the library as LIBRARY/Artist/[date] Album [quality]/file.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "metadata/metadata.h"

namespace tw {

// Moves the loose tracks at the top of the import folder into folders named after their album tag.
// A track that cannot be moved (unreadable tags, a link or file in place of its album folder, a
// file of its name already there) stays where it is with one console line; only a failure to list
// the import folder is an error.
Error cluster(const std::string& importDir);

// The folder's ".flac"/".mp3" (any case) regular files, top level only, sorted by name; links,
// FIFOs, sockets and devices are passed over.
Result<std::vector<std::string>> getAudioFiles(const std::string& dir);
// The folder's ".lrc" files, the same way.
Result<std::vector<std::string>> getLyricFiles(const std::string& dir);

// The text made safe as one folder name.
std::string sanitize(const std::string& s);

// "[DATE-or-YEAR] ALBUM" plus " [QUALITY]" when the quality is known (before sanitize).
std::string albumFolderName(const MusicMetadata& md);

// True when COPYMODE, in lower case, equals "true".
bool copyModeOn();

// True when the two folders lie on different file systems, so that no file can be renamed from
// one into the other. A folder not made yet is judged by the nearest folder above it that exists;
// false when either cannot be examined.
bool onDifferentFileSystems(const std::string& a, const std::string& b);

// What a placement does when the library already holds a file of the same name.
enum class placementRule {
  // The batch import: a file that an earlier run left is replaced (importing an album again
  // updates it), one that this run placed, or another import placed while this run was going,
  // is not: two album folders that land in one library folder, or two imports of one album at
  // once, would otherwise lose one of the files.
  replaceEarlierRun,
  // The import of a completed download: a file in the library is never replaced; the new file
  // stays where it is.
  neverReplace,
};

// One import run's placements: its rule and the library files it must not replace. Each run (the
// batch import, the import of one completed download) makes its own and passes it to every
// placement; one thread uses it at a time, while other runs' placements may note files in it from
// theirs.
class placedFiles {
 public:
  explicit placedFiles(placementRule rule = placementRule::replaceEarlierRun);
  ~placedFiles();
  placedFiles(const placedFiles&) = delete;
  placedFiles& operator=(const placedFiles&) = delete;

  placementRule rule() const { return rule_; }
  // The file was placed by this run.
  bool placedHere(dev_t dev, ino_t ino) const;
  // The file was placed by this run or by another while this one was going.
  bool placedMeanwhile(dev_t dev, ino_t ino) const;
  // Notes a file this run placed, here and in every other run going on.
  void add(dev_t dev, ino_t ino);

 private:
  // Files are judged by the file itself, not the name: names that differ only in letter case may
  // be one file on some file systems.
  using fileId = std::pair<dev_t, ino_t>;
  friend struct placementRuns;

  const placementRule rule_;
  std::set<fileId> own_;        // placed by this run
  std::set<fileId> meanwhile_;  // placed by any run while this one was going, own_ included
};

// The placement of one album's files into its library folder. The folder is made when the object
// is, and held for the object's life: two imports placing into one library folder take turns,
// album by album, so that no placement judges a name that another is taking at that moment.
class albumPlacement {
 public:
  albumPlacement(const std::string& libraryDir, const MusicMetadata& md, placedFiles& run);
  ~albumPlacement();
  albumPlacement(const albumPlacement&) = delete;
  albumPlacement& operator=(const albumPlacement&) = delete;

  // Places one file; prints "→ Moving: SRC → DST". A name the run's rule may not replace fails
  // and the file stays where it is: "already placed by this run: DST", "already placed by an
  // import running at the same time: DST", or under neverReplace "DST is already in the library:
  // SRC stays where it is". A folder that could not be made fails every placement with its
  // error, before any line is printed.
  Error place(const std::string& path);

 private:
  placedFiles& run_;
  std::string destDir_;
  Error dirErr_;
  struct folderLock* lock_ = nullptr;
};

// Places one file into the library on its own (the album placement of one file).
Error moveToLibrary(const std::string& libraryDir, const MusicMetadata& md, const std::string& path,
                    placedFiles& placed);

// Copy mode: a hard link when possible, else a full copy; the source stays. A file already at
// `dst` is replaced whole once the copy is complete.
Error copy(const std::string& src, const std::string& dst);
// A full copy of the bytes, flushed to stable storage; never leaves a partial destination.
Error copyFileContents(const std::string& src, const std::string& dst);

}  // namespace tw
