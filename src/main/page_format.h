// The texts of the page that are computed rather than written in the template: HTML escaping,
// the run's start time and length, and the step cells of the report.
#pragma once

#include <string>
#include <string_view>

#include "album/album.h"
#include "importer/session.h"

namespace tw {

// Replaces & < > ' " by character references, and NUL and every byte that begins no valid UTF-8
// sequence by U+FFFD, so the text is safe both as element content and inside a quoted attribute.
std::string htmlEscape(std::string_view s);

// The escaping of every value the page template inserts into text or an attribute: htmlEscape,
// and "+" as "&#43;" too, the way HTML template engines keep it from being read as UTF-7.
std::string templateEscape(std::string_view s);

// The run's start in the server's local time, as "Mar 7, 2025 09:05:03".
std::string formatStartTime(TimePoint t);

// The run's length: "" while `end` is the zero time, "42s" below a minute (negative lengths
// included), otherwise "75m 3s". Rounded to the nearest second, halves away from zero.
std::string duration(TimePoint start, TimePoint end);

// How far the running import is, as the page shows it under the Run button: "Looking for
// albums…" until the import folder has been listed, then "Importing NAME — 1 of 3 albums done"
// while an album goes through the steps and "1 of 3 albums done" between two. The page script
// words the progress it polls the same way.
std::string progressText(const runProgress& progress);

// One cell of the pipeline grid as trusted HTML, under the step's label. The cell is "fatal" only
// when the status has an error, the step can stop an album and it is the album's `fatalStep`.
std::string stepCell(const stepEntry& step, const StepStatus& status, std::string_view fatalStep);

}  // namespace tw
