// The album steps: one album folder through tag cleaning, metadata, lyrics, ReplayGain, the cover
// (found or downloaded, then embedded) and the move into the library, in that order, filling the
// album's report record. Two drivers run them, the batch import and the import of a completed
// download; each writes its own texts through an albumReporter, to its own destination, and
// decides what the outcome means for its run.
//
//   AlbumResult result;
//   myReporter out;  // the driver's texts
//   albumOutcome outcome = RunAlbumSteps({dir, tracks, libraryDir, mbid}, result, out);
//   if (outcome.fatal) return fail(wrap(outcome.err, "..."));  // the album stopped there
//
// The steps run on the caller's thread and keep no state between albums; several albums may go
// through them at once on different threads (they then share only the library).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/files.h"
#include "lrc/lrc.h"
#include "metadata/metadata.h"

namespace tw {

// --- the report records of one album ---

struct StepStatus {
  bool Skipped = false;  // the step did not run: an earlier one stopped the album
  Error Err;
  bool Failed() const { return static_cast<bool>(Err); }
};

struct CoverArtStats {
  bool Found = false;     // after the step the folder holds a cover image
  bool Embedded = false;  // and embedding it succeeded
  std::string Source;     // its file name, e.g. cover.jpg
};

struct AlbumResult {
  std::string Name;
  std::string Path;
  std::shared_ptr<const MusicMetadata> Metadata;  // absent when resolution failed
  tw::MetadataSource MetadataSource;
  tw::LyricsStats LyricsStats;
  tw::CoverArtStats CoverArtStats;
  int TrackCount = 0;
  StepStatus CleanTags;
  StepStatus TagMetadata;
  StepStatus Lyrics;
  StepStatus ReplayGain;
  StepStatus CoverArt;
  StepStatus Move;
  std::string FatalStep;  // the name of the step that stopped the album, or empty

  bool Succeeded() const { return FatalStep.empty(); }
  // Any step status holds an error (FatalStep plays no part).
  bool HasWarnings() const;
  // Records that the pipeline stopped at `step`; changes nothing else.
  void skippedAt(const std::string& step) { FatalStep = step; }
};

// --- the steps ---

enum class albumStep { CleanTags, TagMetadata, Lyrics, ReplayGain, CoverDownload, CoverArt, Move };

struct stepEntry {
  albumStep Step;
  std::string_view Name;            // as FatalStep records it
  std::string_view Label;           // the report's label; empty for a step the report does not show
  StepStatus AlbumResult::*Status;  // where the step's outcome is kept; null when nowhere
  bool Fatal;                       // a failure stops the album
};

// Every step, in the order they run. The cover download keeps no status: a failed download only
// leaves the album without a cover, which the embedding step then passes over.
inline constexpr std::array<stepEntry, 7> albumSteps{{
    {albumStep::CleanTags, "CleanTags", "Clean Tags", &AlbumResult::CleanTags, false},
    {albumStep::TagMetadata, "TagMetadata", "Metadata", &AlbumResult::TagMetadata, true},
    {albumStep::Lyrics, "Lyrics", "Lyrics", &AlbumResult::Lyrics, false},
    {albumStep::ReplayGain, "ReplayGain", "ReplayGain", &AlbumResult::ReplayGain, true},
    {albumStep::CoverDownload, "CoverDownload", "", nullptr, false},
    {albumStep::CoverArt, "CoverArt", "Cover Art", &AlbumResult::CoverArt, true},
    {albumStep::Move, "Move", "Move", &AlbumResult::Move, false},
}};

const stepEntry& stepOf(albumStep step);
// The entry named `name` (as FatalStep records it), or null.
const stepEntry* findStep(std::string_view name);

// What the move step places, in this order.
enum class placement { Track, Lyrics, Cover };

// The driver's side of the steps. Every hook has an empty default; a driver overrides those it
// writes texts for. Hooks run on the thread that runs the steps.
class albumReporter {
 public:
  virtual ~albumReporter() = default;
  // A step begins.
  virtual void stepStarting(const stepEntry& step) { (void)step; }
  // A step ended with `err` (empty on success). `result` holds what the step recorded (for the
  // metadata step: the metadata and its source; for a step that stops the album: FatalStep).
  // After a step that stops the album nothing else is reported.
  virtual void stepFinished(const stepEntry& step, const Error& err, const AlbumResult& result) {
    (void)step, (void)err, (void)result;
  }
  // The move step is about to place the files of one kind.
  virtual void placing(placement what) { (void)what; }
  // One file could not be placed; the move goes on with the next.
  virtual void placementFailed(placement what, const std::string& path, const Error& err) {
    (void)what, (void)path, (void)err;
  }
};

struct albumImport {
  std::string Dir;                  // the album folder
  std::vector<std::string> Tracks;  // its tracks, as getAudioFiles lists them; never empty
  std::string LibraryDir;           // where the files are placed
  std::string MBID;                 // handed to the metadata resolution; empty for none
  // The run the album belongs to: its placement rule and what it has placed so far. Null when the
  // album is a run of its own, which never replaces a file in the library.
  placedFiles* Placed = nullptr;
};

struct albumOutcome {
  const stepEntry* fatal = nullptr;  // the step whose failure stopped the album, or null
  Error err;                         // that step's error
  Error trackMove;                   // the last track that could not be placed, if any
};

// Runs every step on the album, recording into `result` (its Name, Path and TrackCount are the
// driver's). A fatal failure records the step in FatalStep, marks the steps after it skipped and
// ends the run there: the files stay in the folder with what the steps before did to them.
// Otherwise every track, lyrics file and the cover are placed into the library (a failed
// placement is the album's Move error and never stops it), and the folder is removed if that
// leaves it empty.
albumOutcome RunAlbumSteps(const albumImport& album, AlbumResult& result, albumReporter& reporter);

}  // namespace tw
