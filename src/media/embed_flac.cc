#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/console.h"
#include "base/file_write.h"
#include "base/fs.h"
#include "cmd/cmd.h"
#include "media/media.h"

namespace tw {
namespace {

// The cover into the temporary file metaflac reads it from, flushed to disk.
Error writeTempCover(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return wrap(Error::fromErrno("open " + path, errno), "creating temp file for cover");
  Error err = wrap(writeAll(fd, data, path), "writing cover to temp file");
  if (!err && ::fsync(fd) != 0)
    err = wrap(Error::fromErrno("sync " + path, errno), "sync temp cover file");
  ::close(fd);
  return err;
}

}  // namespace

Error embedCoverFLAC(const std::string& path, const std::string& cover) {
  auto metaflac = lookPath("metaflac");
  if (!metaflac)
    return wrap(metaflac.error(),
                "metaflac not found in PATH; please install package 'flac' (provides metaflac)");

  auto tmpPath = createTemp("cover-*.img");
  if (!tmpPath) return wrap(tmpPath.error(), "creating temp file for cover");
  // Removed whichever way the embedding ends.
  tempGuard tmp(*tmpPath);
  if (auto err = writeTempCover(tmp.path(), cover); err) return err;

  std::string track = safeArgPath(path);
  CmdOutput out;
  if (auto err = runCapture("metaflac", {"--remove", "--block-type=PICTURE", track},
                            Capture::Combined, &out);
      err) {
    // The line as the format "...: %s\n" prints it, the tool's own line ends included.
    consoleWrite("metaflac --remove output (may be fine): " + out.out);
  }

  out = {};
  if (auto err = runCapture("metaflac", {"--import-picture-from=" + tmp.path(), track},
                            Capture::Combined, &out);
      err) {
    return Error::withCause(
        "metaflac --import-picture-from failed: " + err.text() + "; output: " + out.out, err);
  }
  printLine({"→ Embedded art into FLAC:", baseName(path)});
  return {};
}

}  // namespace tw
