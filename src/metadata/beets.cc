// Retagging an album folder in place with beets, and reading back from its import log whether it
// left the album alone.
#include <mutex>
#include <string>
#include <vector>

#include "base/base.h"
#include "cmd/cmd.h"
#include "metadata/metadata.h"

namespace tw {
namespace {

// The longest log line (with its line feed) that is read; a longer one stops the reading, as it
// would with a line scanner of the same limit.
constexpr size_t kMaxLogLine = 65536;

// beets keeps its library in one database that takes one writer at a time: one import runs at
// once in the whole service, whichever import started it.
std::mutex beetsMu;

bool isSkipLine(std::string_view raw) {
  std::string line = trimSpace(raw);
  if (line.empty() || line[0] == '#') return false;
  size_t space = line.find(' ');
  return space != std::string::npos && toLower(line.substr(0, space)) == "skip";
}

// beets opens every file below the folder it imports and writes tags into those it matches,
// following links: it would write into files outside the album, walk a linked folder, and wait
// for ever on a FIFO. A folder holding anything but folders and regular files is not given to it.
Error checkPlainTree(const std::string& path) {
  Error odd;
  // A folder that cannot be walked is beets' own to report, as it always was.
  (void)walkEntries(path, [&](const std::string& p, const DirEntry& e) -> Error {
    if (e.isDir || e.isRegular) return {};
    odd = Error::make("beets not run: " + p + " is neither a regular file nor a folder");
    return odd;
  });
  return odd;
}

}  // namespace

Result<bool> beetsLogHasSkip(const std::string& logPath) {
  // The log of one album import is a few lines; reading it whole closes it before it is judged.
  auto text = readFile(logPath);
  if (!text) return text.error();
  return beetsLogTextHasSkip(*text);
}

Result<bool> beetsLogTextHasSkip(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.size() + 1 > kMaxLogLine) return Error::make("bufio.Scanner: token too long");
    if (isSkipLine(line)) return true;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return false;
}

Error tagWithBeets(const std::string& path, const std::string& mbid) {
  printLine({"→ Tagging with beets:", path});
  // An identifier is outside input; one that begins with "-" could be taken for an option of
  // beets, and no MusicBrainz identifier looks like that.
  if (!mbid.empty() && mbid[0] == '-') {
    return Error::make("beets: invalid MusicBrainz ID " + quoteQ(mbid));
  }
  if (auto err = checkPlainTree(path); err) return err;

  auto log = createTemp("beets-log-*.txt");
  if (!log) return wrap(log.error(), "beets: could not create temp log file");
  tempGuard removeLog(*log);

  std::vector<std::string> args = {"import", "-Cq", "-l", *log};
  if (!mbid.empty()) {
    args.push_back("--search-id");
    args.push_back(mbid);
  }
  args.push_back(safeArgPath(path));
  {
    std::lock_guard oneAtATime(beetsMu);
    if (auto err = runCmd("beet", args); err) return err;
  }

  auto skipped = beetsLogHasSkip(*log);
  if (!skipped) {
    printLine({"beets: could not read log file:", skipped.error().text()});
    return {};
  }
  if (*skipped) return Error::make("beets skipped album (no confident match found)");
  return {};
}

}  // namespace tw
