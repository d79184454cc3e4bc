/*
 * Pins the exact wording and markup of the page's computed texts, mostly through tables of inputs
 * and expected strings. Lengths are built from a start time plus an offset, and start times from
 * UTC fields that are then read under a chosen time zone. Step cells use the real entries of the
 * step table, looked up by label, with small helpers that build each status and the expected
 * markup.
 */
#include "main/page_format.h"

#include <gtest/gtest.h>

#include <ctime>

#include "testing/testing.h"

namespace tw {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProgressText, BeforeTheListingDuringAnAlbumAndBetweenTwo) {
  EXPECT_EQ(progressText({}), "Looking for albums…");
  // A known total with an empty album name is the state between two albums, or before the first.
  EXPECT_EQ(progressText({"", 0, 4}), "0 of 4 albums done");
  EXPECT_EQ(progressText({"Blue Hour", 2, 4}), "Importing Blue Hour — 2 of 4 albums done");
}

TEST(Duration, RoundsToSecondsAndSwitchesToMinutes) {
  // The start value itself does not matter, since only the difference to the end is formatted.
  const TimePoint start = Clock::now();
  struct Case {
    milliseconds length;
    const char* want;
  } cases[] = {
      {milliseconds(0), "0s"},
      {milliseconds(59'400), "59s"},
      {milliseconds(59'500), "1m 0s"},  // halves round up into the next minute
      {milliseconds(61'000), "1m 1s"},
      {milliseconds(120'000), "2m 0s"},
      {milliseconds(75 * 60'000 + 3'000), "75m 3s"},  // no hours
      {milliseconds(-3'000), "-3s"},
      {milliseconds(-2'500), "-3s"},  // halves away from zero
      {milliseconds(-400), "0s"},
      {milliseconds(-90'000), "-90s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration(start, start + c.length), c.want) << c.want;
}

// Without the check for a zero end this would be a huge negative length, not an empty text.
TEST(Duration, EmptyWhileTheRunHasNoEnd) { EXPECT_EQ(duration(Clock::now(), TimePoint{}), ""); }

// The instant for a UTC date and time. timegm ignores the TZ variable, so the expected instants
// stay the same whichever zone a case sets.
TimePoint utc(int y, int mon, int d, int h, int m, int s) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
  tm.tm_year = y - 1900, tm.tm_mon = mon - 1, tm.tm_mday = d;
  tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = s;
  return Clock::from_time_t(timegm(&tm));
}

TEST(StartTime, ShortMonthDayWithoutZeroAndLocalClock) {
  // The 999 ms case expects the fraction to be dropped, not rounded up. In a POSIX TZ value the
  // offset counts hours west, so minus two lies east of UTC and moves 23:59:59 past midnight into
  // the new year.
  struct Case {
    const char* tz;
    TimePoint t;
    const char* want;
  } cases[] = {
      {"UTC0", utc(2025, 3, 7, 9, 5, 3), "Mar 7, 2025 09:05:03"},
      {"UTC0", utc(2024, 11, 23, 0, 0, 0) + milliseconds(999), "Nov 23, 2024 00:00:00"},
      {"XYZ-2", utc(2025, 12, 31, 23, 59, 59), "Jan 1, 2026 01:59:59"},  // two hours east
  };
  for (const auto& c : cases) {
    testing::ScopedEnv tz("TZ", c.tz);
    // Changing the environment is not enough: localtime_r need not reread TZ, so the C library is
    // told to load it.
    tzset();
    EXPECT_EQ(formatStartTime(c.t), c.want);
  }
  // The last ScopedEnv has ended by now, so this loads the restored zone for the tests that
  // follow.
  tzset();
}

StepStatus ok() { return {}; }
StepStatus skipped() { return {true, Error()}; }
StepStatus failed(const std::string& text) { return {false, Error::make(text)}; }
// Both flags at once, to show which of them decides the cell.
StepStatus skippedWith(const std::string& text) { return {true, Error::make(text)}; }

// The step the report shows under `label`.
const stepEntry& step(std::string_view label) {
  for (const auto& entry : albumSteps)
    if (entry.Label == label) return entry;
  // Records the failure without ending the test, so a valid reference must still be returned.
  ADD_FAILURE() << "no step labelled " << label;
  return albumSteps.front();
}

// The markup of one cell; the error line only when `err` is given.
std::string cellHtml(const char* label, const char* cls, const char* text,
                     const char* err = nullptr) {
  // Inserts its arguments as they are, so a text with special characters would have to be passed
  // already escaped.
  std::string html = std::string("<div class=\"step\"><span class=\"step-label\">") + label +
                     "</span><span class=\"" + cls + "\">" + text + "</span>";
  if (err) html += std::string("<span class=\"step-err\">") + err + "</span>";
  return html + "</div>";
}

TEST(StepCell, StatusTextsAndWhichCellIsFatal) {
  // Spelled out in full, so the markup is also checked without the help of cellHtml.
  EXPECT_EQ(
      stepCell(step("Lyrics"), ok(), ""),
      R"(<div class="step"><span class="step-label">Lyrics</span><span class="step-ok">✓ ok</span></div>)");
  struct Case {
    const char* label;
    StepStatus status;
    const char* fatalStep;
    std::string want;
  } cases[] = {
      {"Move", skipped(), "", cellHtml("Move", "step-warn", "– skipped")},
      {"Clean Tags", failed("boom"), "", cellHtml("Clean Tags", "step-warn", "⚠ error", "boom")},
      // The step's name, not its label, is compared with the fatal step.
      {"Metadata", failed("e"), "TagMetadata", cellHtml("Metadata", "step-fatal", "✗ fatal", "e")},
      {"Cover Art", failed("e"), "CoverArt", cellHtml("Cover Art", "step-fatal", "✗ fatal", "e")},
      {"ReplayGain", failed("e"), "ReplayGain",
       cellHtml("ReplayGain", "step-fatal", "✗ fatal", "e")},
      // Another step stopped the album: this one only warns.
      {"Metadata", failed("e"), "ReplayGain", cellHtml("Metadata", "step-warn", "⚠ error", "e")},
      {"Cover Art", failed("e"), "Cover Art", cellHtml("Cover Art", "step-warn", "⚠ error", "e")},
      // Only a step that can stop an album is ever shown as the one that did.
      {"Lyrics", failed("e"), "Lyrics", cellHtml("Lyrics", "step-warn", "⚠ error", "e")},
      // Fatal needs an error; an error outranks skipped.
      {"ReplayGain", ok(), "ReplayGain", cellHtml("ReplayGain", "step-ok", "✓ ok")},
      {"ReplayGain", skippedWith("e"), "", cellHtml("ReplayGain", "step-warn", "⚠ error", "e")},
  };
  for (const auto& c : cases) EXPECT_EQ(stepCell(step(c.label), c.status, c.fatalStep), c.want);
}

TEST(StepCell, EscapesLabelAndErrorText) {
  // The NUL is appended as a char, because a literal converted to a string would end at it.
  std::string err = std::string("open \"a&b\" <x> it's") + '\0' + "end";
  // A copy, so the changed label does not reach the shared step table.
  stepEntry odd = step("Lyrics");
  odd.Label = "<b>";
  // The expected literal is split before "end" because a hex escape takes every hex digit that
  // follows, and the "e" would become part of it.
  EXPECT_EQ(stepCell(odd, failed(err), ""),
            "<div class=\"step\"><span class=\"step-label\">&lt;b&gt;</span>"
            "<span class=\"step-warn\">⚠ error</span><span class=\"step-err\">"
            "open &#34;a&amp;b&#34; &lt;x&gt; it&#39;s\xEF\xBF\xBD"
            "end</span></div>");
}

}  // namespace
}  // namespace tw
