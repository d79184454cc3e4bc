// Fetching a whole discography: every album and EP of an artist, one after another.
#include <fmt/format.h>

#include "base/console.h"
#include "base/text.h"
#include "discover/discover.h"
#include "monitor/monitor.h"
#include "slskd/slskd.h"

namespace tw {

// Turns one artist into a run of release fetches: it lists the release groups, fetches them one at
// a time in that order, and hands each folder obtained to the monitor. An album that cannot be
// fetched is counted and the walk moves on. A failed or empty listing, a stop, or a walk that
// queued nothing ends in an error.
Error fetchArtist(const std::string& artistMBID, const std::string& artistName,
                  const logFunc& logf, const stopFunc& stop) {
  logFormat("[discover] artist fetch started: {} ({})", artistName, artistMBID);
  logf(fmt::format("Looking up discography for {} on MusicBrainz…", artistName));
  std::vector<mbReleaseGroup> groups;
  // An error on a later page drops the groups already read, so a partial discography is not
  // fetched.
  if (auto err = getMBArtistReleaseGroups(artistMBID, &groups); err)
    return wrap(err, "MusicBrainz discography lookup failed");
  if (groups.empty())
    return Error::make(fmt::format("no albums or EPs found for {} on MusicBrainz", artistName));

  int total = static_cast<int>(groups.size());
  logFormat("[discover] found {} release groups for {}", total, artistName);
  logf(fmt::format("Found {} albums/EPs", total));
  int failed = 0;
  for (int i = 0; i < total; i++) {
    if (stop && stop()) return Error::make("cancelled");  // the albums queued so far stay queued
    const mbReleaseGroup& g = groups[i];
    logf(fmt::format("[{}/{}] {}", i + 1, total, g.Title));
    auto folder = fetchRelease(artistName, g.Title, logf, stop);
    // Asked again before the result is read, so that a fetch cut short by the stop isn't counted
    // as a failed album.
    if (stop && stop()) return Error::make("cancelled");
    if (!folder) {
      logFormat("[discover] fetch failed for {} by {}: {}", quoteQ(g.Title), artistName,
                folder.error().text());
      logf("  ↳ failed: " + folder.error().text());
      failed++;
      continue;
    }
    registerDownload(g.ID, artistName, g.Title, *folder, nullptr);
    logf(fmt::format("  ↳ registered for import (mbid: {})", g.ID));
  }
  // An album that got this far was either registered or counted as failed: 3 albums with 1 failure
  // give 2 queued.
  int queued = total - failed;
  if (failed == 0) {
    logf(fmt::format("Done — all {} downloads queued, monitoring for import", total));
  } else {
    logf(fmt::format("Done — {}/{} queued, {} failed", queued, total, failed));
  }
  logFormat("[discover] artist fetch complete: {} ({}/{} succeeded)", artistName, queued, total);
  // Some queued is done with warnings (the line above is one); none queued is a failure.
  if (queued == 0)
    return Error::make(fmt::format("none of the {} albums/EPs could be queued", total));
  return {};
}

}  // namespace tw
