#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

// A copy of the track beside it, hidden and with the track's permission bits, for metaflac to
// change; the guard removes it unless it has replaced the track.
Result<tempGuard> copyBeside(const std::string& track) {
  int in = ::open(track.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::fromErrno("open " + track, errno);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return Error::fromErrno("stat " + track, e);
  }
  std::string name =
      joinPath(dirName(track), "." + baseName(track).substr(0, 100) + ".cover-XXXXXX");
  int out = ::mkstemp(name.data());
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Error::fromErrno("open " + name, e);
  }
  tempGuard copy(name);
  Error err;
  if (::fchmod(out, st.st_mode & 07777) != 0) err = Error::fromErrno("chmod " + name, errno);
  std::vector<char> buf(1 << 20);
  while (!err) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Error::fromErrno("read " + track, errno);
    if (n <= 0) break;
    err = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), name);
  }
  if (::close(out) != 0 && !err) err = Error::fromErrno("close " + name, errno);
  ::close(in);
  if (err) return err;
  return copy;
}

// Flushes the copy, as metaflac left it, to disk and renames it over the track.
Error replaceTrack(tempGuard& copy, const std::string& track) {
  int fd = ::open(copy.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + copy.path(), errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Error::fromErrno("sync " + copy.path(), e);
  if (::rename(copy.path().c_str(), track.c_str()) != 0)
    return Error::fromErrno("rename " + copy.path() + " " + track, errno);
  copy.keep();
  return {};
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

  // metaflac may rewrite a track whose metadata it misreads (a comment block that declares more
  // comments than it holds) into one that no reader opens, and still succeed. So it works on a
  // copy, which takes the track's place only once its metadata reads back.
  auto copy = copyBeside(path);
  if (!copy) return wrap(copy.error(), "copying track for metaflac");
  std::string track = safeArgPath(copy->path());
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

  out = {};
  if (auto err = runCapture("metaflac", {"--list", "--block-type=STREAMINFO", track},
                            Capture::Combined, &out);
      err) {
    return Error::withCause("metadata unreadable after metaflac, track left as it was: " +
                                err.text() + "; output: " + out.out,
                            err);
  }
  if (auto err = replaceTrack(*copy, path); err) return err;
  printLine({"→ Embedded art into FLAC:", baseName(path)});
  return {};
}

}  // namespace tw
