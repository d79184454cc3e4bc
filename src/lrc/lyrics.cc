// The lyrics step of an album: every MP3 and FLAC track below the folder that has no LRC file yet
// gets one from LRCLIB.
#include <sys/stat.h>

#include <string>

#include "base/base.h"
#include "lrc/lrc.h"
#include "metadata/metadata.h"

namespace tw {
namespace {

std::string lrcPathFor(const std::string& track) {
  return track.substr(0, track.size() - extension(track).size()) + ".lrc";
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One track; only a failed write of its LRC file is an error.
Error handleTrack(const std::string& track, LyricsStats& stats) {
  stats.Total++;
  std::string lrcPath = lrcPathFor(track);
  if (pathExists(lrcPath)) {
    stats.AlreadyHad++;
    printLine({"→ Skipping (already has lyrics):", baseName(track)});
    return {};
  }

  auto tags = readTags(track);
  if (!tags) {
    stats.NotFound++;
    printLine({"Skipping (unable to read tags):", track, "error:", tags.error().text()});
    return {};
  }
  if (tags->Title.empty() || tags->Artist.empty() || tags->Album.empty()) {
    stats.NotFound++;
    printLine({"Skipping (missing metadata):", track});
    return {};
  }

  auto duration = TrackDuration(track);
  auto lyrics = fetchLRCLibLyrics(tags->Artist, tags->Title, tags->Album, duration ? *duration : 0);
  if (!lyrics) {
    stats.NotFound++;
    printLine({"No lyrics found:", tags->Artist, "-", tags->Title});
    return {};
  }

  // Whole or not at all: a half-written LRC file would count as present on every later run.
  if (auto err = replaceFile(lrcPath, lyrics->text); err) {
    return wrap(err, "writing lrc file for " + track);
  }
  (lyrics->synced ? stats.Synced : stats.Plain)++;
  printLine({"→ Downloaded lyrics:", baseName(lrcPath)});
  return {};
}

}  // namespace

LyricsResult DownloadAlbumLyrics(const std::string& albumDir) {
  LyricsResult result;
  result.err = walkEntries(albumDir, [&](const std::string& path, const DirEntry& entry) -> Error {
    // Folders, and whatever is no plain file: a link to a track is no track of this album.
    if (!entry.isRegular) return {};
    std::string ext = toLower(extension(path));
    if (ext != ".mp3" && ext != ".flac") return {};
    return handleTrack(path, result.stats);
  });
  return result;
}

}  // namespace tw
