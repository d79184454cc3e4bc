/*
 * Turns values of an import run into the text and markup the report page shows. One escaping loop
 * serves both public escape functions, which differ only in how they treat a plus sign. Progress
 * text is returned unescaped, while a step cell is finished HTML and so escapes its label and
 * error text itself. Nothing here keeps state between calls.
 */
#include "main/page_format.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/text.h"

namespace tw {
namespace {

std::string escape(std::string_view raw, bool plus) {
  // A folder or file name need not be UTF-8; the page must be.
  std::string s = validUtf8(raw);
  std::string out;
  // A lower bound: each replacement is at least as long as the character it stands for.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '+':
        out += plus ? "&#43;" : "+";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string htmlEscape(std::string_view s) { return escape(s, false); }
std::string templateEscape(std::string_view s) { return escape(s, true); }

std::string formatStartTime(TimePoint t) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  // Fills the caller's own struct, whereas localtime would share one static buffer between threads
  // rendering at once.
  localtime_r(&secs, &tm);
  return fmt::format("{} {}, {:04} {:02}:{:02}:{:02}", months[tm.tm_mon], tm.tm_mday,
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string duration(TimePoint start, TimePoint end) {
  if (end == TimePoint{}) return "";
  constexpr long long second = 1'000'000'000, half = second / 2;
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  // Integer division drops the fraction towards zero, so half a second is first added to the
  // magnitude: 59.5 s becomes 60, and -2.5 s gives -(3.0 / 1) = -3.
  long long secs = ns >= 0 ? (ns + half) / second : -((half - ns) / second);  // halves away from 0
  // Every negative length takes this branch too, so the minute split below only sees 60 or more:
  // 4503 gives 75m 3s.
  if (secs < 60) return fmt::format("{}s", secs);
  return fmt::format("{}m {}s", secs / 60, secs % 60);
}

std::string progressText(const runProgress& p) {
  if (p.total == 0) return "Looking for albums…";
  std::string counts = fmt::format("{} of {} albums done", p.done, p.total);
  if (p.album.empty()) return counts;
  return "Importing " + p.album + " — " + counts;
}

std::string stepCell(const stepEntry& step, const StepStatus& status, std::string_view fatalStep) {
  bool fatal = status.Failed() && step.Fatal && step.Name == fatalStep;

  std::string_view cls = "step-ok", text = "✓ ok";
  if (fatal) {
    cls = "step-fatal", text = "✗ fatal";
  } else if (status.Failed()) {
    // Tested before Skipped, so a status that is both skipped and failed reads as an error.
    cls = "step-warn", text = "⚠ error";
  } else if (status.Skipped) {
    cls = "step-warn", text = "– skipped";
  }
  std::string errLine;
  // Depends on the error alone, so a fatal cell and a warning cell both show their text.
  if (status.Failed())
    errLine = "<span class=\"step-err\">" + htmlEscape(status.Err.text()) + "</span>";
  return fmt::format(
      "<div class=\"step\"><span class=\"step-label\">{}</span><span class=\"{}\">{}</span>{}"
      "</div>",
      htmlEscape(step.Label), cls, text, errLine);
}

}  // namespace tw
