#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/console.h"
#include "base/file_write.h"
#include "base/fs.h"
#include "cmd/cmd.h"
#include "media/media.h"

namespace tw {
namespace {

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
  if (!err) err = copyFileBytes(in, out, track, name);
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

coverTempFile::~coverTempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<std::string> coverTempFile::path() {
  if (!path_.empty()) return path_;
  auto created = createTemp("cover-*.img");
  if (!created) return wrap(created.error(), "creating temp file for cover");
  // Removed whichever way the writing ends, until it is complete.
  tempGuard file(*created);
  int fd = ::open(file.path().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return wrap(Error::fromErrno("open " + file.path(), errno), "creating temp file for cover");
  Error err = writeAll(fd, cover_, file.path());
  if (::close(fd) != 0 && !err) err = Error::fromErrno("close " + file.path(), errno);
  if (err) return wrap(err, "writing cover to temp file");
  file.keep();
  path_ = file.path();
  return path_;
}

Error embedCoverFLAC(const std::string& path, const std::string& cover) {
  coverTempFile file(cover);
  return embedCoverFLAC(path, file);
}

Error embedCoverFLAC(const std::string& path, coverTempFile& cover) {
  auto metaflac = lookPath("metaflac");
  if (!metaflac)
    return wrap(metaflac.error(),
                "metaflac not found in PATH; please install package 'flac' (provides metaflac)");

  auto coverPath = cover.path();
  if (!coverPath) return coverPath.error();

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
  if (auto err = runCapture("metaflac", {"--import-picture-from=" + *coverPath, track},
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
