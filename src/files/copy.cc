// Copy mode: the library entry becomes a hard link to the import folder's file when both lie on
// one file system, and a full copy of its bytes otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file_write.h"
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

// Writes the bytes of `in` into a fresh temporary file beside `dst` (rw-rw-rw- before the umask,
// like a created file) and puts it over `dst` once complete.
Error copyIntoPlace(int in, const std::string& src, const std::string& dst) {
  auto file = fileReplacement::create(dst, {0666, true, ""});
  if (!file) return file.error();
  if (auto err = copyFileBytes(in, file->fd(), src, dst); err) return err;
  return file->commit();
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
