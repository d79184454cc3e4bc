/*
 * Provides sorted folder listings, depth-first walks built on them, path handling, temporary files
 * and whole-file reads. walkDir adapts its callback for walkEntries, which examines the root
 * itself and leaves what lies below to walkInto, which calls listDir for each folder it enters.
 * Paths are cleaned as text, without asking the file system, so a ".." after a symbolic link may
 * name another folder than the system would reach. Failures travel back as Error values, and the
 * first one ends a walk.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "base/settings.h"

namespace tw {

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // Saved at once, because the open and close below may change errno.
    int err = errno;
    // A file where a folder was expected opens fine; it is reading it as one that fails.
    if (err == ENOTDIR) {
      int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        return Error::fromErrno("readdirent " + dir, ENOTDIR);
      }
    }
    return Error::fromErrno("open " + dir, err);
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir tells the end from a failure only through errno, which the lstat below may set.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, false, false};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      // lstat judges a link as a link, matching what d_type reports. If it fails for a reason
      // other than ENOENT, the entry stays with its three flags false, so a walk visits it but
      // does not enter it.
      if (::lstat(joinPath(dir, name).c_str(), &st) == 0) {
        entry.isDir = S_ISDIR(st.st_mode);
        entry.isSymlink = S_ISLNK(st.st_mode);
        entry.isRegular = S_ISREG(st.st_mode);
      } else if (errno == ENOENT) {
        continue;  // removed since it was read: no longer an entry of the folder
      }
    } else {
      entry.isDir = type == DT_DIR;
      entry.isSymlink = type == DT_LNK;
      entry.isRegular = type == DT_REG;
    }
    out.push_back(std::move(entry));
  }
  // Still 0 after a plain end of the folder; taken before closedir can overwrite it.
  int err = errno;
  ::closedir(d);
  if (err) return Error::fromErrno("readdirent " + dir, err);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

namespace {

using entryVisitor = std::function<Error(const std::string&, const DirEntry&)>;

// A folder is visited before its contents. Its listing is complete and closed before the first
// visit, so entries that `visit` adds to this same folder are not seen, and depth does not pile up
// open directories. If `visit` removes a folder, listing it fails and ends the walk.
Error walkInto(const std::string& dir, const entryVisitor& visit) {
  auto entries = listDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string path = joinPath(dir, e.name);
    if (auto err = visit(path, e); err) return err;
    if (e.isDir) {
      if (auto err = walkInto(path, visit); err) return err;
    }
  }
  return {};
}

}  // namespace

Error walkEntries(const std::string& root, const entryVisitor& visit) {
  struct stat st;
  // A root that is a link to a folder is visited as a link and not entered.
  if (::lstat(root.c_str(), &st) != 0) return Error::fromErrno("lstat " + root, errno);
  DirEntry entry{baseName(root), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), S_ISREG(st.st_mode)};
  if (auto err = visit(root, entry); err) return err;
  if (!entry.isDir) return {};
  return walkInto(root, visit);
}

Error walkDir(const std::string& root,
              const std::function<Error(const std::string& path, bool isDir)>& visit) {
  return walkEntries(
      root, [&](const std::string& path, const DirEntry& e) { return visit(path, e.isDir); });
}

// Keeps a stack of elements that ".." pops. "a/../../c" pushes a, pops it, keeps the second ".."
// and gives "../c"; the rooted "/a/../../c" drops that ".." and gives "/c".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already kept must not be popped by the next one, or "../.." would cancel to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  std::string s(dir);
  // No slash after an empty `dir`, or "" and "x" would give the rooted "/x".
  if (!s.empty()) s += '/';
  s.append(name);
  return cleanPath(s);
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

// The slash stays in the part passed on, so "/x" gives "/" and not ".". Trailing slashes are not
// stripped first: "/a/b/" gives "/a/b", while baseName gives "b".
std::string dirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, k + 1));
}

std::string extension(std::string_view p) {
  for (size_t i = p.size(); i > 0; i--) {
    // A dot in a folder name does not count: "a.b/track" has no extension.
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

Result<std::string> createTemp(std::string_view pattern) {
  std::string dir = envOr("TMPDIR", "/tmp");
  std::string prefix(pattern), suffix;
  // The last "*" is the one replaced; without one the digits go at the end.
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = joinPath(dir, prefix + std::to_string(rng()) + suffix);
    // O_EXCL makes the check for a free name and the creation one step, so a file already there is
    // not opened; EEXIST draws another number.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return Error::fromErrno("open " + path, errno);
  }
  return Error::make("createtemp: too many files with pattern " + std::string(pattern));
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::fromErrno("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string safeArgPath(const std::string& path) {
  // "./" leaves a relative path naming the same file; empty and absolute paths pass unchanged.
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

}  // namespace tw
