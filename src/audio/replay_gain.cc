/*
 * Announces the path before rsgain starts, so that the tool's own output follows that line.
 */
#include "audio/audio.h"
#include "base/console.h"
#include "base/fs.h"
#include "cmd/cmd.h"

namespace tw {

Error applyReplayGain(const std::string& path) {
  printLine({"→ Applying ReplayGain:", path});
  return runCmd("rsgain", {"easy", safeArgPath(path)});
}

}  // namespace tw
