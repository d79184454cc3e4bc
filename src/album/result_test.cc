/*
 * Pins down the album's report record and the step table without running a step. The records are
 * filled by hand, so what counts as a warning or a success is checked apart from the tools that
 * would cause it.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "album/album.h"

namespace tw {
namespace {

Error err() { return Error::make("boom"); }

TEST(StepStatus, FailedOnlyWithAnError) {
  EXPECT_FALSE(StepStatus{}.Failed());
  EXPECT_FALSE((StepStatus{true, Error()}.Failed()));
  EXPECT_TRUE((StepStatus{false, err()}.Failed()));
  EXPECT_TRUE((StepStatus{true, err()}.Failed()));
}

TEST(LyricsStats, DownloadedIsSyncedPlusPlain) {
  // No other pair of these five values adds up to 5, so counting the wrong fields would show.
  LyricsStats s{10, 2, 3, 7, 1};
  EXPECT_EQ(s.Downloaded(), 5);
  EXPECT_EQ(LyricsStats{}.Downloaded(), 0);
}

TEST(AlbumResult, ZeroValueSucceededWithoutWarnings) {
  AlbumResult a;
  EXPECT_TRUE(a.Succeeded());
  EXPECT_FALSE(a.HasWarnings());
}

TEST(AlbumResult, AnyStepErrorIsAWarningSkipsAreNot) {
  StepStatus AlbumResult::*steps[] = {&AlbumResult::CleanTags, &AlbumResult::TagMetadata,
                                      &AlbumResult::Lyrics,    &AlbumResult::ReplayGain,
                                      &AlbumResult::CoverArt,  &AlbumResult::Move};
  for (auto step : steps) {
    // A fresh record for each field, so that a warning can only come from the status under test.
    AlbumResult a;
    (a.*step).Skipped = true;
    EXPECT_FALSE(a.HasWarnings());
    (a.*step).Err = err();
    EXPECT_TRUE(a.HasWarnings());
    EXPECT_TRUE(a.Succeeded()) << "an error alone does not stop the album";
  }
}

TEST(AlbumResult, SkippedAtOnlyNamesTheFatalStep) {
  AlbumResult a;
  a.Name = "n";
  a.ReplayGain.Err = err();
  a.TrackCount = 3;
  a.skippedAt("ReplayGain");
  EXPECT_EQ(a.FatalStep, "ReplayGain");
  EXPECT_FALSE(a.Succeeded());
  EXPECT_TRUE(a.HasWarnings());
  EXPECT_EQ(a.Name, "n");
  EXPECT_EQ(a.TrackCount, 3);
  // Marking steps as skipped is left to the run of the steps; skippedAt touches no status.
  EXPECT_FALSE(a.ReplayGain.Skipped);
  EXPECT_FALSE(a.CoverArt.Skipped);
}

TEST(StepTable, NamesTheStatusFieldsInPipelineOrder) {
  std::vector<std::string_view> names, fatal;
  for (const auto& step : albumSteps) {
    names.push_back(step.Name);
    if (step.Fatal) fatal.push_back(step.Name);
    // Addresses are compared, not contents: both lookups must hand out the table's own entry,
    // because a stopped run is told apart by that pointer.
    EXPECT_EQ(&stepOf(step.Step), &step);
    EXPECT_EQ(findStep(step.Name), &step);
    EXPECT_EQ(step.Label.empty(), step.Status == nullptr) << step.Name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string_view>{"CleanTags", "TagMetadata", "Lyrics", "ReplayGain",
                                           "CoverDownload", "CoverArt", "Move"}));
  EXPECT_EQ(fatal, (std::vector<std::string_view>{"TagMetadata", "ReplayGain", "CoverArt"}));
  EXPECT_EQ(findStep("Cover Art"), nullptr) << "labels are not names";
}

}  // namespace
}  // namespace tw
