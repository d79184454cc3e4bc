#include "importer/album.h"

#include <unistd.h>

#include <memory>
#include <string_view>
#include <utility>

#include "audio/audio.h"
#include "base/base.h"
#include "files/files.h"
#include "lrc/lrc.h"
#include "media/media.h"
#include "metadata/metadata.h"

namespace tw {
namespace {

// The step statuses in pipeline order, by the names FatalStep uses.
constexpr std::pair<std::string_view, StepStatus AlbumResult::*> kSteps[] = {
    {"CleanTags", &AlbumResult::CleanTags}, {"TagMetadata", &AlbumResult::TagMetadata},
    {"Lyrics", &AlbumResult::Lyrics},       {"ReplayGain", &AlbumResult::ReplayGain},
    {"CoverArt", &AlbumResult::CoverArt},   {"Move", &AlbumResult::Move},
};

// Records that the album stopped at `step`. The steps after it never ran; marking them skipped
// keeps the report from showing them as passed.
void stopAt(AlbumResult& r, std::string_view step) {
  r.skippedAt(std::string(step));
  bool after = false;
  for (const auto& [name, status] : kSteps) {
    if (after) (r.*status).Skipped = true;
    if (name == step) after = true;
  }
}

// A failed placement is printed and becomes the album's Move error; the album goes on.
void place(AlbumResult& r, const std::string& libraryDir, const MusicMetadata& md,
           const std::string& path, std::string_view failure) {
  if (auto err = moveToLibrary(libraryDir, md, path); err) {
    printLine({failure, path, err.text()});
    r.Move.Err = err;
  }
}

}  // namespace

void importAlbum(ImportSession& session, const std::string& importDir,
                 const std::string& libraryDir, const std::string& name) {
  const std::string album = joinPath(importDir, name);
  auto tracks = getAudioFiles(album);
  if (!tracks) {
    printLine({"Skipping (error scanning):", album, tracks.error().text()});
    return;
  }
  if (tracks->empty()) return;

  printLine({"\n===== Album:", name, "====="});
  auto result = std::make_shared<AlbumResult>();
  result->Name = name;
  result->Path = album;
  result->TrackCount = static_cast<int>(tracks->size());
  session.Albums.push_back(result);
  AlbumResult& r = *result;

  printLine({"→ Cleaning album tags:"});
  r.CleanTags.Err = cleanAlbumTags(album);
  if (r.CleanTags.Failed()) printLine({"Cleaning album tags failed:", r.CleanTags.Err.text()});

  printLine({"→ Tagging album metadata:"});
  auto resolved = getAlbumMetadata(album, tracks->front(), "");
  r.TagMetadata.Err = resolved.err;
  r.MetadataSource = resolved.source;
  if (!resolved.err && !resolved.metadata) {
    // Every later step needs a record; a success without one would be a fault of the resolver.
    r.TagMetadata.Err = Error::make("metadata lookup returned no metadata");
  }
  if (r.TagMetadata.Failed()) {
    printLine({"Metadata failed, skipping album:", r.TagMetadata.Err.text()});
    stopAt(r, "TagMetadata");
    return;
  }
  r.Metadata = resolved.metadata;
  const MusicMetadata& md = *r.Metadata;

  printLine({"→ Fetching synced lyrics from LRCLIB:"});
  auto lyrics = DownloadAlbumLyrics(album);
  r.LyricsStats = lyrics.stats;
  r.Lyrics.Err = lyrics.err;
  if (r.Lyrics.Failed()) printLine({"Failed to download synced lyrics."});

  printLine({"→ Applying ReplayGain to album:", album});
  r.ReplayGain.Err = applyReplayGain(album);
  if (r.ReplayGain.Failed()) {
    printLine({"ReplayGain failed, skipping album:", r.ReplayGain.Err.text()});
    stopAt(r, "ReplayGain");
    return;
  }

  printLine({"→ Downloading cover art for album:", album});
  if (!FindCoverImage(album)) {
    if (auto err = DownloadCoverArt(album, md); err)
      printLine({"Cover art download failed:", err.text()});
  }

  printLine({"→ Embedding cover art for album:", album});
  r.CoverArt.Err = EmbedAlbumArtIntoFolder(album);
  if (auto cover = FindCoverImage(album)) {
    r.CoverArtStats.Found = true;
    r.CoverArtStats.Source = baseName(*cover);
    r.CoverArtStats.Embedded = !r.CoverArt.Failed();
  }
  if (r.CoverArt.Failed()) {
    printLine({"Cover embed failed, skipping album:", r.CoverArt.Err.text()});
    stopAt(r, "CoverArt");
    return;
  }

  printLine({"→ Moving tracks into library for album:", album});
  for (const auto& track : *tracks) place(r, libraryDir, md, track, "Failed to move track:");

  auto lyricFiles = getLyricFiles(album);
  printLine({"→ Moving lyrics into library for album:", album});
  if (lyricFiles) {
    for (const auto& file : *lyricFiles) place(r, libraryDir, md, file, "Failed to move lyrics:");
  }

  printLine({"→ Moving album cover into library for album:", album});
  if (auto cover = FindCoverImage(album))
    place(r, libraryDir, md, *cover, "Failed to cover image:");

  // Fails whenever anything is left behind (copy mode, other files, failed moves): that is fine.
  ::rmdir(album.c_str());
}

}  // namespace tw
