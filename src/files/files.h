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

// The library files that one import run has placed. A placement replaces a file that an earlier
// run left (re-importing an album updates it) but never one that the same run placed: two album
// folders that land in one library folder would otherwise lose one album's tracks. Each run (the
// batch import, the import of one completed download) makes its own and passes it to every
// placement; one thread uses it at a time.
class placedFiles {
 public:
  bool contains(dev_t dev, ino_t ino) const { return files_.count({dev, ino}) > 0; }
  void add(dev_t dev, ino_t ino) { files_.insert({dev, ino}); }

 private:
  // Judged by the file itself, not its name: names that differ only in letter case may be one
  // file on some file systems.
  std::set<std::pair<dev_t, ino_t>> files_;
};

// Places one file into the library; prints "→ Moving: SRC → DST". A destination that `placed`
// holds fails with "already placed by this run: DST" and the file stays where it is.
Error moveToLibrary(const std::string& libraryDir, const MusicMetadata& md, const std::string& path,
                    placedFiles& placed);

// Copy mode: a hard link when possible, else a full copy; the source stays.
Error copy(const std::string& src, const std::string& dst);
// A full copy of the bytes, flushed to stable storage; never leaves a partial destination.
Error copyFileContents(const std::string& src, const std::string& dst);

}  // namespace tw
