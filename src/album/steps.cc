#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "album/album.h"
#include "audio/audio.h"
#include "base/base.h"
#include "files/files.h"
#include "lrc/lrc.h"
#include "media/media.h"
#include "metadata/metadata.h"

namespace tw {
namespace {

// One run of the steps over one album.
class stepRun {
 public:
  stepRun(const albumImport& album, AlbumResult& result, albumReporter& reporter)
      : album_(album), r_(result), reporter_(reporter) {}

  albumOutcome run() {
    for (const auto& entry : albumSteps) {
      reporter_.stepStarting(entry);
      Error err = perform(entry.Step);
      if (entry.Status) (r_.*entry.Status).Err = err;
      const bool stops = err && entry.Fatal;
      if (stops) stopAt(entry, err);
      reporter_.stepFinished(entry, err, r_);
      if (stops) return outcome_;
    }
    // Fails whenever anything is left behind (copy mode, other files, failed moves): that is fine.
    ::rmdir(album_.Dir.c_str());
    return outcome_;
  }

 private:
  // The work of one step. The steps after the metadata's have metadata: its failure is fatal.
  Error perform(albumStep step) {
    const std::string& dir = album_.Dir;
    switch (step) {
      case albumStep::CleanTags:
        return cleanAlbumTags(dir);
      case albumStep::TagMetadata:
        return tagMetadata();
      case albumStep::Lyrics: {
        auto lyrics = DownloadAlbumLyrics(dir);
        r_.LyricsStats = lyrics.stats;
        return lyrics.err;
      }
      case albumStep::ReplayGain:
        return applyReplayGain(dir);
      case albumStep::CoverDownload:
        return FindCoverImage(dir) ? Error() : DownloadCoverArt(dir, *r_.Metadata);
      case albumStep::CoverArt:
        return embedCover();
      case albumStep::Move:
        return move();
    }
    std::abort();  // every step is handled above
  }

  // Records that the album stopped at `entry`. The steps after it never ran; marking them
  // skipped keeps the report from showing them as passed.
  void stopAt(const stepEntry& entry, const Error& err) {
    r_.skippedAt(std::string(entry.Name));
    bool after = false;
    for (const auto& later : albumSteps) {
      if (after && later.Status) (r_.*later.Status).Skipped = true;
      if (&later == &entry) after = true;
    }
    outcome_.fatal = &entry;
    outcome_.err = err;
  }

  Error tagMetadata() {
    auto resolved = getAlbumMetadata(album_.Dir, album_.Tracks.front(), album_.MBID);
    r_.MetadataSource = resolved.source;
    if (resolved.err) return resolved.err;
    // Every later step needs a record; a success without one would be a fault of the resolver.
    if (!resolved.metadata) return Error::make("metadata lookup returned no metadata");
    r_.Metadata = resolved.metadata;
    return {};
  }

  Error embedCover() {
    Error err = EmbedAlbumArtIntoFolder(album_.Dir);
    if (auto cover = FindCoverImage(album_.Dir)) {
      r_.CoverArtStats.Found = true;
      r_.CoverArtStats.Source = baseName(*cover);
      r_.CoverArtStats.Embedded = !err;
    }
    return err;
  }

  // The album's Move error is the last failed placement of any kind.
  Error move() {
    Error last;
    // An album that is a run of its own never replaces what the library holds.
    std::optional<placedFiles> ownRun;
    if (!album_.Placed) ownRun.emplace(placementRule::neverReplace);
    // The album's library folder is this import's alone until every file is placed.
    albumPlacement into(album_.LibraryDir, *r_.Metadata, album_.Placed ? *album_.Placed : *ownRun);
    auto place = [&](placement what, const std::string& path) {
      if (auto err = into.place(path); err) {
        reporter_.placementFailed(what, path, err);
        last = err;
        if (what == placement::Track) outcome_.trackMove = err;
      }
    };
    reporter_.placing(placement::Track);
    for (const auto& track : album_.Tracks) place(placement::Track, track);

    reporter_.placing(placement::Lyrics);
    // A folder that cannot be listed holds no lyrics files to place.
    if (auto lyrics = getLyricFiles(album_.Dir))
      for (const auto& file : *lyrics) place(placement::Lyrics, file);

    reporter_.placing(placement::Cover);
    if (auto cover = FindCoverImage(album_.Dir)) place(placement::Cover, *cover);
    return last;
  }

  const albumImport& album_;
  AlbumResult& r_;
  albumReporter& reporter_;
  albumOutcome outcome_;
};

}  // namespace

albumOutcome RunAlbumSteps(const albumImport& album, AlbumResult& result, albumReporter& reporter) {
  if (album.Tracks.empty()) std::abort();  // the drivers stop at an album without tracks
  return stepRun(album, result, reporter).run();
}

}  // namespace tw
