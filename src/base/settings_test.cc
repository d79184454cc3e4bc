/*
 * Checks the environment settings by setting a variable, calling the reader and comparing the
 * value and any complaint. A ScopedEnv given a value sets the variable, and one given only a name
 * stands for the unset case. Each table sets up its variable inside the loop body, so that one
 * case's setting belongs to that pass alone. The expected defaults are written out as numbers and
 * URLs, so changing a default means changing these tests.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/testing.h"

namespace tw {
namespace {

TEST(IntervalsFromEnv, WholeMillisecondsReplaceTheWaitAndAnythingElseIsNamed) {
  struct Case {
    const char* value;  // nullptr: unset
    // 15000 is the default of the wait, expected both for an absent value and for a rejected one;
    // only `ignored` tells the two apart. Zero is accepted as a wait.
    long long want;
    bool ignored;
  } cases[] = {
      {nullptr, 15000, false}, {"", 15000, false},     {"250", 250, false},
      {"0", 0, false},         {"-5", 15000, true},    {"1e3", 15000, true},
      {" 250", 15000, true},   {"250ms", 15000, true}, {"99999999999999999999", 15000, true},
  };
  for (const auto& c : cases) {
    // The optional lets one object be built in either of two ways and still live until the end of
    // the pass, past the call that reads the variable.
    std::optional<testing::ScopedEnv> env;
    if (c.value)
      env.emplace("TARNWICK_MONITOR_PASS_MS", c.value);
    else
      env.emplace("TARNWICK_MONITOR_PASS_MS");
    std::vector<std::string> ignored;
    loopIntervals got = intervalsFromEnv(loopIntervals{}, ignored);
    EXPECT_EQ(got.monitorPass.count(), c.want) << (c.value ? c.value : "unset");
    // A wait whose variable isn't set keeps its default, whatever happens to the other one.
    EXPECT_EQ(got.searchPoll.count(), 2000);
    ASSERT_EQ(ignored.size(), c.ignored ? 1u : 0u) << (c.value ? c.value : "unset");
    if (c.ignored) {
      EXPECT_EQ(ignored[0], "ignoring TARNWICK_MONITOR_PASS_MS=\"" + std::string(c.value) +
                                "\": not a whole number of milliseconds");
    }
  }
}

// Four different values make a mix-up visible: if two variables were swapped, two of the counts
// below would be wrong.
TEST(IntervalsFromEnv, EachWaitHasItsOwnVariable) {
  testing::ScopedEnv page("TARNWICK_MUSICBRAINZ_PAGE_MS", "1");
  testing::ScopedEnv poll("TARNWICK_SEARCH_POLL_MS", "2");
  testing::ScopedEnv deadline("TARNWICK_SEARCH_DEADLINE_MS", "3");
  testing::ScopedEnv pass("TARNWICK_MONITOR_PASS_MS", "4");
  std::vector<std::string> ignored;
  loopIntervals got = intervalsFromEnv(loopIntervals{}, ignored);
  EXPECT_EQ(got.musicBrainzPage.count(), 1);
  EXPECT_EQ(got.searchPoll.count(), 2);
  EXPECT_EQ(got.searchDeadline.count(), 3);
  EXPECT_EQ(got.monitorPass.count(), 4);
  EXPECT_TRUE(ignored.empty());
}

TEST(ImportWorkers, AWholeNumberFromOneOnElseTheDefaultAndWhy) {
  struct {
    const char* value;  // null: unset
    int workers;
    // Whether the value is named in a complaint. "3 " is rejected for its trailing blank, although
    // the digits before it would read as 3.
    bool named;
  } cases[] = {{nullptr, 4, false}, {"", 4, false},   {"1", 1, false},   {"12", 12, false},
               {"0", 4, true},      {"-2", 4, true},  {"many", 4, true}, {"3 ", 4, true}};
  for (const auto& c : cases) {
    auto set = c.value ? std::make_optional<testing::ScopedEnv>("IMPORT_WORKERS", c.value)
                       : std::make_optional<testing::ScopedEnv>("IMPORT_WORKERS");
    std::string ignored;
    EXPECT_EQ(importWorkers(&ignored), c.workers) << (c.value ? c.value : "unset");
    EXPECT_EQ(ignored.empty(), !c.named) << ignored;
  }
  testing::ScopedEnv bad("IMPORT_WORKERS", "many");
  std::string ignored;
  EXPECT_EQ(importWorkers(&ignored), 4);
  EXPECT_EQ(ignored, "ignoring IMPORT_WORKERS=\"many\": not a whole number from 1 on");
  // Without a place for the message the bad value still gives the default, and the null pointer is
  // not written through.
  EXPECT_EQ(importWorkers(), 4);
}

TEST(BaseUrls, TrailingSlashesAreTrimmedAndUnsetMeansTheDefault) {
  struct Case {
    const char* var;
    // A pointer to the function under test, so one loop body serves all three services.
    std::string (*read)();
    const char* fallback;
  } services[] = {
      {"MUSICBRAINZ_URL", musicbrainzUrl, "https://musicbrainz.org"},
      {"COVERART_URL", coverArtUrl, "https://coverartarchive.org"},
      {"LRCLIB_URL", lrclibUrl, "https://lrclib.net"},
  };
  for (const auto& s : services) {
    SCOPED_TRACE(s.var);
    for (const char* value :
         {"http://127.0.0.1:5030", "http://127.0.0.1:5030/", "http://127.0.0.1:5030///"}) {
      testing::ScopedEnv set(s.var, value);
      EXPECT_EQ(s.read(), "http://127.0.0.1:5030") << value;
    }
    {
      testing::ScopedEnv set(s.var, "http://mirror.example/mb/");
      EXPECT_EQ(s.read(), "http://mirror.example/mb") << "a path stays, only its last slash goes";
    }
    testing::ScopedEnv unset(s.var);
    EXPECT_EQ(s.read(), s.fallback);
    // Unset and empty are checked apart, as they reach the fallback by different ways: no value at
    // all, and a value of no characters.
    testing::ScopedEnv empty(s.var, "");
    EXPECT_EQ(s.read(), s.fallback);
  }
}

}  // namespace
}  // namespace tw
