// Copy mode: the library entry becomes a hard link to the import folder's file when both lie on
// one file system, and a full copy of its bytes otherwise.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "base/file_write.h"
#include "base/fs.h"
#include "base/task.h"
#include "base/text.h"
#include "files/file_ops.h"
#include "files/files.h"

namespace tw {
namespace {

Error nonRegular(const char* which, const std::string& path, mode_t mode) {
  return Error::make(std::string("CopyFile: non-regular ") + which + " file " + baseName(path) +
                     " (" + quoteQ(files::fileModeText(mode)) + ")");
}

// Writes the bytes of `in` into a fresh temporary file beside `dst` (rw-rw-rw- before the umask,
// like a created file) and puts it over `dst` once complete.
Error copyIntoPlace(int in, const std::string& src, const std::string& dst) {
  auto file = fileReplacement::create(dst, {0666, true, ""});
  if (!file) return file.error();
  if (auto err = copyFileBytes(in, file->fd(), src, dst); err) return err;
  return file->commit();
}

// A hidden name beside `dst` for a copy in progress, with a random part no other writer picks.
std::string temporaryBeside(const std::string& dst) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return joinPath(dirName(dst), "." + baseName(dst).substr(0, 100) + ".copy-" +
                                    fmt::format("{:012x}", rng() >> 16));
}

// Writes the bytes of `src` into a fresh file beside `dst` (rw-rw-rw- before the umask), flushed
// to stable storage, and gives it the name `dst` only if nothing has taken it meanwhile.
Error copyIntoFreeName(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::fromErrno("open " + src, errno);
  scopeExit closeIn([in] { ::close(in); });
  std::string temp;
  int out = -1;
  for (int attempt = 0; out < 0; attempt++) {
    temp = temporaryBeside(dst);
    out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0 && (errno != EEXIST || attempt == 99))
      return Error::fromErrno("open " + dst, errno);
  }
  tempGuard removeTemp(temp);
  Error err = copyFileBytes(in, out, src, dst);
  if (!err && ::fsync(out) != 0) err = Error::fromErrno("sync " + dst, errno);
  if (::close(out) != 0 && !err) err = Error::fromErrno("close " + dst, errno);
  if (err) return err;
  if (auto moved = files::renameNoReplace(temp, dst); moved) return moved;
  removeTemp.keep();
  return {};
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

namespace files {

Error copyNoReplace(const std::string& src, const std::string& dst) {
  struct stat sfi;
  if (::stat(src.c_str(), &sfi) != 0) return Error::fromErrno("stat " + src, errno);
  if (!S_ISREG(sfi.st_mode)) return nonRegular("source", src, sfi.st_mode);
  const std::string taken = "copy " + src + " " + dst;
  // Judged without following links: a link of that name takes the name as much as a file does.
  struct stat dfi;
  if (::lstat(dst.c_str(), &dfi) == 0) {
    if (S_ISREG(dfi.st_mode) && sfi.st_dev == dfi.st_dev && sfi.st_ino == dfi.st_ino) return {};
    return Error::fromErrno(taken, EEXIST);
  }
  if (errno != ENOENT) return Error::fromErrno("stat " + dst, errno);
  if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  if (errno == EEXIST) return Error::fromErrno(taken, EEXIST);
  return copyIntoFreeName(src, dst);
}

}  // namespace files
}  // namespace tw
