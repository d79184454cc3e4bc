#include "files/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tw::files {

Error mkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno("mkdir " + path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  if (j > 1) {
    if (auto err = mkdirAll(path.substr(0, j - 1), perm); err) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    // Another placement may have created it meanwhile; "a/." also lands here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno("mkdir " + path, e);
  }
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  std::string what = "rename " + from + " " + to;
  struct stat dst;
  if (::lstat(to.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) {
    // rename(2) would quietly replace an empty folder with a folder of the same name.
    struct stat src;
    if (::lstat(from.c_str(), &src) != 0) return Error::fromErrno(what, errno);
    if (from == to || src.st_dev != dst.st_dev || src.st_ino != dst.st_ino)
      return Error::fromErrno(what, EEXIST);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::fromErrno(what, errno);
  return {};
}

Error renameNoReplace(const std::string& from, const std::string& to) {
  std::string what = "rename " + from + " " + to;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return Error::fromErrno(what, e);
  // A file system without the flag (some network shares): a link never replaces either. The
  // file then has both names for a moment; if the old one cannot be removed it keeps both.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
    if (::unlink(from.c_str()) != 0) return Error::fromErrno("remove " + from, errno);
    return {};
  }
  e = errno;
  if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return Error::fromErrno(what, e);
  // No hard links either: look first. Placements into one library folder take turns, so only a
  // writer outside the service could slip in between.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return Error::fromErrno(what, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::fromErrno(what, errno);
  return {};
}

std::string fileModeText(mode_t mode) {
  // Go's letters in its bit order: d a l T L D p S u g c t ?; a, l and T have no stat source.
  std::string s;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      s += 'd';
      break;
    case S_IFLNK:
      s += 'L';
      break;
    case S_IFBLK:
      s += 'D';
      break;
    case S_IFCHR:
      s += 'D';
      break;
    case S_IFIFO:
      s += 'p';
      break;
    case S_IFSOCK:
      s += 'S';
      break;
    default:
      break;
  }
  if (mode & S_ISUID) s += 'u';
  if (mode & S_ISGID) s += 'g';
  if ((mode & S_IFMT) == S_IFCHR) s += 'c';
  if (mode & S_ISVTX) s += 't';
  if (s.empty()) s += '-';
  static const char rwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) s += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

}  // namespace tw::files
