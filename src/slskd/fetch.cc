// The fetch of one release: search, wait, choose the best folder, queue its download.
#include <fmt/format.h>

#include "base/console.h"
#include "base/task.h"
#include "base/text.h"
#include "slskd/slskd.h"

namespace tw {

// Reports on two channels: `logf` gets the progress lines of the job, logFormat the service log. A
// failed step returns its error wrapped with the step's name, such as "poll search". `stop` is
// handed to the polling alone.
Result<albumFolder> fetchRelease(const std::string& artist, const std::string& album,
                                 const logFunc& logf, const stopFunc& stop) {
  const std::string searchText = artist + " " + album;
  logFormat("[discover] fetch started: {} by {}", quoteQ(album), artist);
  logf("Starting fetch for: " + searchText);
  logf("Creating slskd search…");
  // A failure here returns before the cleanup below exists, so no deletion is tried for a search
  // that was never made.
  auto id = createSlskdSearch(searchText, logf);
  if (!id) return wrap(id.error(), "create search");

  // From here on every way out deletes the search, after the path's last progress line.
  scopeExit cleanup([&id] {
    // The guard holds `id` by reference. `id` is declared earlier and so destroyed later, which
    // keeps it valid when the guard runs.
    logFormat("[discover] deleting slskd search {}", *id);
    deleteSlskdSearch(*id);
  });
  logFormat("[discover] slskd search created: {}", *id);
  logf(fmt::format("Search created (id: {})", *id));

  logf("Polling for results…");
  auto responses = pollSlskdSearch(*id, logf, stop);
  if (!responses) return wrap(responses.error(), "poll search");
  logFormat("[discover] search {} finished: {} peer responses", *id, responses->size());
  logf(fmt::format("Search finished: {} peer responses received", responses->size()));

  logf("Grouping results into album folders…");
  std::vector<albumFolder> folders = groupAlbumFolders(*responses);
  logFormat("[discover] grouped into {} candidate album folders", folders.size());
  logf(fmt::format("Found {} candidate album folders", folders.size()));
  // Must come before the choice below, which requires at least one folder.
  if (folders.empty())
    return Error::make(fmt::format("no audio files found for {} by {}", quoteQ(album), artist));

  // Refers to an element of `folders`, which must stay unchanged while `best` is in use.
  const albumFolder& best = bestAlbumFolder(folders);
  const std::string label = qualityLabel(best.Quality);
  logFormat("[discover] selected folder: {} from {} ({}, {} files)", best.Dir, best.Username, label,
            best.Files.size());
  logf("Selected folder: " + best.Dir);
  logf(
      fmt::format("  Peer: {} | Quality: {} | Files: {}", best.Username, label, best.Files.size()));

  logf(fmt::format("Queuing {} files for download…", best.Files.size()));
  auto queued = queueSlskdDownload(best, logf);
  if (!queued) return wrap(queued.error(), "queue download");
  // Queuing can succeed as a request and still leave no file to wait for.
  if (queued->Enqueued.empty())
    return Error::make(
        fmt::format("the peer refused every file: {}", fmt::join(queued->Refused, ", ")));
  // The download waits only for the files the daemon took.
  albumFolder chosen = best;
  // Only the file list is replaced; the quality remains the rating of the whole folder.
  chosen.Files = std::move(queued->Enqueued);
  logFormat("[discover] download queued: {} files from {}", chosen.Files.size(), chosen.Username);
  logf("Download queued — waiting for completion before import");
  return chosen;
}

}  // namespace tw
