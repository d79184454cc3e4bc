// Lyrics from LRCLIB (base URL: LRCLIB_URL), written beside each MP3 and FLAC track as an LRC file.
#pragma once

#include <string>

#include "base/error.h"

namespace tw {

struct LyricsStats {
  int Total = 0;
  int Synced = 0;
  int Plain = 0;
  int AlreadyHad = 0;
  int NotFound = 0;
  int Downloaded() const { return Synced + Plain; }
};

struct LyricsResult {
  LyricsStats stats;  // also on failure: what was counted until then
  Error err;
};

LyricsResult DownloadAlbumLyrics(const std::string& albumDir);

// The track's playing time in whole seconds (rounded half up).
Result<int> TrackDuration(const std::string& path);

struct Lyrics {
  std::string text;
  bool synced = false;
};

Result<Lyrics> fetchLRCLibLyrics(const std::string& artist, const std::string& title,
                                 const std::string& album, int duration);

// Every line of plain lyrics with the time stamp zero: "[00:00.00] line\n".
std::string plainToLRC(const std::string& plain);

}  // namespace tw
