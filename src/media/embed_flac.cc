#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
// change; removed when it goes out of scope unless it has replaced the track.
class TrackCopy {
 public:
  static Result<TrackCopy> make(const std::string& track) {
    int in = ::open(track.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Error::fromErrno("open " + track, errno);
    std::string name = "." + baseName(track).substr(0, 100) + ".cover-XXXXXX";
    TrackCopy copy(joinPath(dirName(track), name));
    Error err = copy.fill(in, track);
    ::close(in);
    if (err) return err;
    return copy;
  }
  TrackCopy(TrackCopy&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TrackCopy(const TrackCopy&) = delete;
  TrackCopy& operator=(const TrackCopy&) = delete;
  ~TrackCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // Flushes the copy (as metaflac left it) to disk and renames it over the track.
  Error replace(const std::string& track) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open " + path_, errno);
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) return Error::fromErrno("sync " + path_, e);
    if (::rename(path_.c_str(), track.c_str()) != 0)
      return Error::fromErrno("rename " + path_ + " " + track, errno);
    path_.clear();
    return {};
  }

 private:
  explicit TrackCopy(std::string pattern) : pattern_(std::move(pattern)) {}

  Error fill(int in, const std::string& track) {
    struct stat st;
    if (::fstat(in, &st) != 0) return Error::fromErrno("stat " + track, errno);
    int out = ::mkstemp(pattern_.data());
    if (out < 0) return Error::fromErrno("open " + pattern_, errno);
    path_ = pattern_;
    Error err;
    if (::fchmod(out, st.st_mode & 07777) != 0) err = Error::fromErrno("chmod " + path_, errno);
    std::vector<char> buf(1 << 20);
    while (!err) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = Error::fromErrno("read " + track, errno);
      if (n <= 0) break;
      err = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), path_);
    }
    if (::close(out) != 0 && !err) err = Error::fromErrno("close " + path_, errno);
    return err;
  }

  std::string pattern_;
  std::string path_;
};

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
  auto copy = TrackCopy::make(path);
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
  if (auto err = copy->replace(path); err) return err;
  printLine({"→ Embedded art into FLAC:", baseName(path)});
  return {};
}

}  // namespace tw
