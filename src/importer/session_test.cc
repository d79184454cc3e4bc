/*
 * Checks how a session's albums are split, how the run state moves through claim, publish and end,
 * and that of two simultaneous claims one wins. The run state is shared by the whole process, so a
 * test that claims the run must end it before the next one starts.
 */
#include "importer/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace tw {
namespace {

using ::testing::ElementsAre;

Error err() { return Error::make("boom"); }

TEST(ImportSession, FailedAndWithWarningsNeverShareAnAlbum) {
  ImportSession s;
  auto add = [&](const char* name) {
    s.Albums.push_back(std::make_shared<AlbumResult>());
    s.Albums.back()->Name = name;
    return s.Albums.back();
  };
  add("clean");
  add("lyrics warning")->Lyrics.Err = err();
  // Fatal with no step error set: Failed must go by FatalStep alone.
  add("fatal without error")->skippedAt("ReplayGain");
  auto fatal = add("fatal with error");
  // This album has a step error too, yet must be listed as failed only.
  fatal->TagMetadata.Err = err();
  fatal->skippedAt("TagMetadata");
  add("move warning")->Move.Err = err();

  auto names = [](const std::vector<std::shared_ptr<AlbumResult>>& albums) {
    std::vector<std::string> out;
    for (const auto& a : albums) out.push_back(a->Name);
    return out;
  };
  EXPECT_THAT(names(s.Failed()), ElementsAre("fatal without error", "fatal with error"));
  EXPECT_THAT(names(s.WithWarnings()), ElementsAre("lyrics warning", "move warning"));
  EXPECT_TRUE(ImportSession{}.Failed().empty());
}

TEST(RunState, ClaimPublishEnd) {
  EXPECT_FALSE(readRunState().running);

  ASSERT_TRUE(claimRun());
  EXPECT_FALSE(claimRun()) << "a second run while one holds the flag";
  EXPECT_TRUE(readRunState().running);

  auto session = std::make_shared<ImportSession>();
  session->StartedAt = Clock::now();
  publishSession(session);
  RunState during = readRunState();
  EXPECT_TRUE(during.running);
  // Compares pointers: readers get the published object itself, not a copy.
  ASSERT_EQ(during.session, session);
  EXPECT_GE(during.session->FinishedAt, session->StartedAt);
  EXPECT_LE(during.session->FinishedAt, Clock::now());

  endRun();
  RunState after = readRunState();
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.session, session) << "the last session outlives its run";
  ASSERT_TRUE(claimRun());
  endRun();
}

TEST(RunState, ExactlyOneOfTwoSimultaneousClaimsWins) {
  for (int round = 0; round < 500; round++) {
    // Holds both threads until each has arrived; otherwise the first claim could finish before the
    // second thread runs.
    std::barrier start(2);
    std::atomic<int> wins{0};
    auto claim = [&] {
      start.arrive_and_wait();
      if (claimRun()) wins++;
    };
    std::thread a(claim), b(claim);
    a.join();
    b.join();
    ASSERT_EQ(wins, 1) << "round " << round;
    // Frees the flag for the next round, whose claims would both fail without it.
    endRun();
  }
}

}  // namespace
}  // namespace tw
