// Copy mode: the library entry becomes a hard link to the import folder's file when both lie on
// one file system, and a full copy of its bytes otherwise.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "files/file_ops.h"
#include "files/files.h"

namespace tw {
namespace {

Error nonRegular(const char* which, const std::string& path, mode_t mode) {
  return Error::make(std::string("CopyFile: non-regular ") + which + " file " + baseName(path) +
                     " (" + quoteQ(files::fileModeText(mode)) + ")");
}

// A hidden name beside `dst` that no other placement picks. The stem keeps a leftover (after a
// crash) recognisable while staying well inside the 255-byte name limit.
std::string tempNameFor(const std::string& dst) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string stem = baseName(dst).substr(0, 100);
  return joinPath(dirName(dst), "." + stem + ".tmp-" + fmt::format("{:012x}", rng() >> 16));
}

// Opens a fresh temporary file beside `dst`, rw-rw-rw- before the umask like a created file.
Result<std::pair<int, std::string>> createTempBeside(const std::string& dst) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string tmp = tempNameFor(dst);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(fd, tmp);
    // The failure is the destination's to report: the temporary's name is ours alone.
    if (errno != EEXIST) return Error::fromErrno("open " + dst, errno);
  }
  return Error::fromErrno("open " + dst, EEXIST);
}

// Streams the bytes with read(2)/write(2) through a fixed buffer.
Error copyByReadWrite(int in, int out, const std::string& src, const std::string& dst) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read " + src, errno);
    }
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::fromErrno("write " + dst, errno);
      }
      off += w;
    }
  }
}

// Copies in the kernel where the file systems allow it, else falls back to read/write.
Error copyBytes(int in, int out, const std::string& src, const std::string& dst) {
  bool copied = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) {
      if (copied) return {};
      // Some file systems report nothing to copy for a file that has bytes; read it instead.
      return copyByReadWrite(in, out, src, dst);
    }
    if (errno == EINTR) continue;
    if (!copied && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EPERM || errno == EIO))
      return copyByReadWrite(in, out, src, dst);
    return Error::fromErrno("write " + dst + ": copy_file_range", errno);
  }
}

// Writes the bytes of `in` into a fresh temporary file and puts it over `dst` once complete.
Error copyIntoPlace(int in, const std::string& src, const std::string& dst) {
  auto tmp = createTempBeside(dst);
  if (!tmp) return tmp.error();
  auto [out, tmpPath] = *tmp;
  Error err = copyBytes(in, out, src, dst);
  if (!err && ::fsync(out) != 0) err = Error::fromErrno("sync " + dst, errno);
  if (::close(out) != 0 && !err) err = Error::fromErrno("close " + dst, errno);
  if (!err) err = files::renameFile(tmpPath, dst);
  if (err) ::unlink(tmpPath.c_str());
  return err;
}

}  // namespace

Error copy(const std::string& src, const std::string& dst) {
  struct stat sfi;
  if (::stat(src.c_str(), &sfi) != 0) return Error::fromErrno("stat " + src, errno);
  if (!S_ISREG(sfi.st_mode)) return nonRegular("source", src, sfi.st_mode);

  struct stat dfi;
  if (::stat(dst.c_str(), &dfi) != 0) {
    if (errno != ENOENT) return Error::fromErrno("stat " + dst, errno);
  } else {
    if (!S_ISREG(dfi.st_mode)) return nonRegular("destination", dst, dfi.st_mode);
    if (sfi.st_dev == dfi.st_dev && sfi.st_ino == dfi.st_ino) return {};
  }

  // Follow a linked source as the stat above did: a link to the link itself could dangle in the
  // library (a relative target) instead of sharing the track's bytes.
  if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return copyFileContents(src, dst);
}

Error copyFileContents(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::fromErrno("open " + src, errno);
  // Never truncate the destination in place: a failed copy would destroy the good file that was
  // there and leave a partial one in the library.
  Error err = copyIntoPlace(in, src, dst);
  ::close(in);
  return err;
}

}  // namespace tw
