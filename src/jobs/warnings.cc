// What in a job's log makes a finished job one "done with warnings". The warnings follow from the
// log lines alone, so that a job restored from the store has the same ones it had before.
#include <string_view>

#include "jobs/jobs.h"

namespace tw {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::optional<std::string> warningOf(std::string_view line) {
  // A download of which some files never arrived.
  constexpr std::string_view partial = "Warning: ";
  if (startsWith(line, partial)) {
    std::string_view rest = line.substr(partial.size());
    if (auto cut = rest.find("; importing the files that arrived"); cut != rest.npos)
      rest = rest.substr(0, cut);
    return std::string(rest);
  }
  if (line == "[import] No cover art found; tracks left without one") return "no cover art found";
  if (startsWith(line, "[import] Tagged via file_tags: "))
    return "metadata from the files' tags only: beets found no match";
  if (line == "[import] No lyrics found for any track") return "no lyrics found for any track";
  // A discography of which some albums could not be queued ("Done — 3/5 queued, 2 failed").
  constexpr std::string_view discography = "Done — ";
  if (startsWith(line, discography) && line.size() > 7 &&
      line.substr(line.size() - 7) == " failed")
    return std::string(line.substr(discography.size()));
  return std::nullopt;
}

}  // namespace tw
