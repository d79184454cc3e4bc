// Finding a completed download's files in the daemon's download folder and moving them into a
// folder of the import's own. The daemon puts the files of every download whose remote folder
// ends in the same name (CD1, Disc 1, FLAC…) into one local folder, so the import must work only
// on the files of its own download, never on the folder as a whole.
//
// Layout: DOWNLOADS/.tarnwick-staging/<level>/<local folder name>/<file>. The staging folder
// lies in the download folder, so moving a file there is a rename on one file system; the level
// keeps two downloads of one folder name apart: it is named after the download (stagingLevel), so
// that an import cut short by a restart finds its files again, or at random when that name is
// taken; the innermost folder keeps the name the album had in the download folder. Every folder
// on the way is opened without following links.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw {

// The staging folder's name inside the download folder.
inline constexpr const char* kStagingFolder = ".tarnwick-staging";

// Where one file of a download is expected.
struct expectedFile {
  std::string Folder;  // relative to the download folder: plain names joined by "/"
  std::string Name;    // its local name
  int64_t Size = 0;    // its full size in bytes
  bool Exact = false;  // the name only; otherwise also the daemon's name_<ticks>.ext forms
};

// Where it was found: `Name` in `want.Folder`, a regular file of the full size.
struct foundFile {
  expectedFile want;
  std::string Name;
};

struct locatedFiles {
  std::vector<foundFile> found;
  std::vector<expectedFile> missing;  // not there yet, or not at their full size
  Error refused;  // a folder on the way is a link or no folder: nothing may be taken from it
};

// Looks for each expected file in the download folder `root`: its local name or, unless exact,
// the daemon's forms of it for a taken name, the newest (the highest ticks) first and the plain
// name last; the first regular file (not a link) of the expected size counts. No file is counted
// for two expected ones.
locatedFiles locateDownloadFiles(const std::string& root, const std::vector<expectedFile>& want);

// The level named after one download (its MBID, peer and remote folder): 16 hexadecimal digits.
std::string stagingLevel(const std::string& mbid, const std::string& user, const std::string& dir);

// The staging folder `level`/`albumName` under `root` when it is there (a folder, not a link)
// and holds at least one regular file: what an import cut short left of its download.
std::string leftInStaging(const std::string& root, const std::string& level,
                          const std::string& albumName);

// Moves the found files into a new staging folder under `root` named `albumName` (a local name),
// each under its expected name (under its found name when another file holds that already), and
// returns that folder's path. A rename that fails stops the staging with its error; the files
// moved so far stay in the staging folder.
// The level is `level` unless that is taken (then a random one).
Result<std::string> stageDownloadFiles(const std::string& root, const std::string& albumName,
                                       const std::vector<foundFile>& files,
                                       const std::string& level = "");

// After the import: removes the download's staging level when the import left it empty.
void removeEmptyStaging(const std::string& stagedDir);

}  // namespace tw
