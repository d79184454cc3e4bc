// The files of one completed download, found by name and size and moved into a staging folder.
#include "monitor/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "slskd/slskd.h"

namespace tw {
namespace {

// An open folder, closed on every way out.
class dirHandle {
 public:
  dirHandle() = default;
  explicit dirHandle(int fd) : fd_(fd) {}
  dirHandle(dirHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  dirHandle& operator=(dirHandle&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  dirHandle(const dirHandle&) = delete;
  ~dirHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// O_NOFOLLOW makes the open itself fail on a link, even one put there after the fstatat in
// openBelow.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<dirHandle> openRoot(const std::string& root) {
  // The download folder itself is the user's setting and may be reached through a link.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + root, errno);
  return dirHandle(fd);
}

// What opening a folder below the root gave.
enum class opened { Ok, Absent, Refused };

// Opens `rel` below `root` one plain name at a time, never following a link.
opened openBelow(const dirHandle& root, const std::string& rootPath, const std::string& rel,
                 dirHandle& out, Error& why) {
  // Left to the loop, an empty name would give ENOENT and count as merely absent.
  if (rel.empty()) {
    why = Error::make("refusing the download folder itself as an album folder");
    return opened::Refused;
  }
  dirHandle at;
  int fd = root.fd();
  std::string path = rootPath;
  size_t start = 0;
  // Traced for "A/B" (size 3): "A" leaves start at 2, "B" ends at 3 and leaves start at 4, which
  // ends the loop.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string name = rel.substr(start, end - start);
    start = end + 1;
    path = joinPath(path, name);
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return opened::Absent;
      why = Error::fromErrno("stat " + path, errno);
      return opened::Refused;
    }
    if (S_ISLNK(st.st_mode)) {
      why = Error::make(fmt::format("refusing {}: a link, not a folder", path));
      return opened::Refused;
    }
    if (!S_ISDIR(st.st_mode)) {
      why = Error::make(fmt::format("refusing {}: not a folder", path));
      return opened::Refused;
    }
    int next = ::openat(fd, name.c_str(), kDirFlags);
    if (next < 0) {
      why = Error::fromErrno("open " + path, errno);
      return opened::Refused;
    }
    // The previous level's descriptor closes here, after openat has used it; root's own is never
    // owned by `at`, so it stays open.
    at = dirHandle(next);
    fd = at.fd();
  }
  out = std::move(at);
  return opened::Ok;
}

// The names in an open folder.
std::vector<std::string> namesIn(const dirHandle& dir) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a copy and the caller's handle stays
  // usable. The copy shares its read position with the original, hence the rewind. When this fails
  // the list is empty and the files count as missing.
  int fd = ::dup(dir.fd());
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

// Ticks compared as the numbers they are: more digits is later, else the text decides.
bool laterTicks(const std::string& a, const std::string& b) {
  // With 999 and 1000 a plain text comparison would put 999 later; the length decides for 1000.
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

// The names that may be `want`, newest first.
std::vector<std::string> candidates(const std::vector<std::string>& names,
                                    const expectedFile& want) {
  std::vector<std::pair<std::string, std::string>> taken;  // ticks, name
  bool plain = false;
  // For "a.flac" beside "a_999.flac" and "a_1000.flac" the result is a_1000.flac, a_999.flac,
  // a.flac. An Exact file skips the forms with ticks and has at most its own name.
  for (const auto& n : names) {
    if (n == want.Name) {
      plain = true;
    } else if (!want.Exact) {
      if (std::string ticks = slskdTakenNameTicks(n, want.Name); !ticks.empty())
        taken.emplace_back(std::move(ticks), n);
    }
  }
  std::sort(taken.begin(), taken.end(),
            [](const auto& a, const auto& b) { return laterTicks(a.first, b.first); });
  std::vector<std::string> out;
  for (auto& [ticks, n] : taken) out.push_back(std::move(n));
  if (plain) out.push_back(want.Name);
  return out;
}

std::string randomName() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}", gen());
}

// Makes a folder named `name` in `parent` (an existing one is fine when `mayExist`) and opens it.
Result<dirHandle> makeFolder(const dirHandle& parent, const std::string& path,
                             const std::string& name, bool mayExist) {
  if (::mkdirat(parent.fd(), name.c_str(), 0755) != 0 && !(mayExist && errno == EEXIST))
    return Error::fromErrno("mkdir " + joinPath(path, name), errno);
  // With `mayExist` the name can belong to something else; kDirFlags lets this open fail on a link
  // or a plain file.
  int fd = ::openat(parent.fd(), name.c_str(), kDirFlags);
  if (fd < 0) return Error::fromErrno("open " + joinPath(path, name), errno);
  return dirHandle(fd);
}

}  // namespace

// Sorts the wanted files into found and missing, in the order asked. A refused folder ends the
// search at once, with both lists only as far as they got. A root that cannot be opened makes
// everything missing and is no refusal.
locatedFiles locateDownloadFiles(const std::string& root, const std::vector<expectedFile>& want) {
  locatedFiles out;
  auto top = openRoot(root);
  if (!top) {
    out.missing = want;
    return out;
  }
  std::map<std::string, std::pair<opened, dirHandle>> folders;
  std::map<std::string, std::vector<std::string>> listings;
  // Device and inode of the files already given out: two wanted files of the same name and size
  // must get two different files, the second falling back to the next candidate.
  std::set<std::pair<dev_t, ino_t>> taken;
  for (const auto& w : want) {
    auto it = folders.find(w.Folder);
    if (it == folders.end()) {
      dirHandle d;
      Error why;
      opened o = openBelow(*top, root, w.Folder, d, why);
      if (o == opened::Refused) {
        out.refused = why;
        return out;
      }
      if (o == opened::Ok) listings[w.Folder] = namesIn(d);
      // An absent folder is remembered too, with an empty handle, so it is looked up once and must
      // be passed over before `dir` is used.
      it = folders.emplace(w.Folder, std::make_pair(o, std::move(d))).first;
    }
    if (it->second.first != opened::Ok) {
      out.missing.push_back(w);
      continue;
    }
    const dirHandle& dir = it->second.second;
    bool found = false;
    for (const auto& name : candidates(listings[w.Folder], w)) {
      struct stat st;
      if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // A file of another size, such as one still being written, does not end the search: an older
      // candidate may fit.
      if (!S_ISREG(st.st_mode) || st.st_size != w.Size) continue;
      if (!taken.insert({st.st_dev, st.st_ino}).second) continue;
      out.found.push_back(foundFile{w, name});
      found = true;
      break;
    }
    if (!found) out.missing.push_back(w);
  }
  return out;
}

// Built from the download's own values, so after a restart the same download leads to the same
// folder name and leftInStaging can look there.
std::string stagingLevel(const std::string& mbid, const std::string& user, const std::string& dir) {
  // FNV-1a: the same name in every run of every build.
  uint64_t h = 14695981039346656037ull;
  // Without the separator "ab", "c" would hash like "a", "bc".
  for (const std::string* part : {&mbid, &user, &dir}) {
    for (unsigned char c : *part) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;  // a separator no text holds
  }
  return fmt::format("{:016x}", h);
}

std::string leftInStaging(const std::string& root, const std::string& level,
                          const std::string& albumName) {
  auto top = openRoot(root);
  if (!top) return "";
  dirHandle d;
  Error why;
  const std::string rel = std::string(kStagingFolder) + "/" + level + "/" + albumName;
  if (openBelow(*top, root, rel, d, why) != opened::Ok) return "";
  // The copy goes to closedir while `d` keeps serving fstatat. "." and ".." need no filter, since
  // they are not regular files.
  DIR* listing = ::fdopendir(::dup(d.fd()));
  if (!listing) return "";
  bool any = false;
  while (dirent* e = ::readdir(listing)) {
    struct stat st;
    if (::fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      any = true;
      break;
    }
  }
  ::closedir(listing);
  return any ? joinPath(joinPath(joinPath(root, kStagingFolder), level), albumName) : "";
}

// Moves the files into an album folder below a level of its own in kStagingFolder and returns its
// path. On an error part way, the files already moved stay there.
Result<std::string> stageDownloadFiles(const std::string& root, const std::string& albumName,
                                       const std::vector<foundFile>& files,
                                       const std::string& wanted) {
  auto top = openRoot(root);
  if (!top) return top.error();
  auto staging = makeFolder(*top, root, kStagingFolder, true);
  if (!staging) return staging.error();
  const std::string stagingPath = joinPath(root, kStagingFolder);
  Result<dirHandle> level = Error::make("no staging folder");
  std::string levelName;
  for (int tries = 0; tries < 16; tries++) {
    levelName = tries == 0 && !wanted.empty() ? wanted : randomName();
    level = makeFolder(*staging, stagingPath, levelName, false);
    // Tries again only when the name is taken; if nothing has that name, another one would most
    // likely fail for the same reason.
    if (level || ::faccessat(staging->fd(), levelName.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
      break;
  }
  if (!level) return level.error();
  const std::string levelPath = joinPath(stagingPath, levelName);
  auto album = makeFolder(*level, levelPath, albumName, false);
  if (!album) return album.error();
  const std::string albumPath = joinPath(levelPath, albumName);

  std::map<std::string, dirHandle> sources;
  for (const auto& f : files) {
    auto it = sources.find(f.want.Folder);
    if (it == sources.end()) {
      dirHandle d;
      Error why;
      if (openBelow(*top, root, f.want.Folder, d, why) != opened::Ok)
        return why ? why : Error::make("open " + joinPath(root, f.want.Folder) + ": gone");
      it = sources.emplace(f.want.Folder, std::move(d)).first;
    }
    const std::string from = joinPath(joinPath(root, f.want.Folder), f.Name);
    // A file found as "a_1000.flac" gets its wanted name back here. RENAME_NOREPLACE turns a name
    // already in the album folder into EEXIST, and the file then keeps its name on disk, if that
    // differs.
    int rc = ::renameat2(it->second.fd(), f.Name.c_str(), album->fd(), f.want.Name.c_str(),
                         RENAME_NOREPLACE);
    if (rc != 0 && errno == EEXIST && f.Name != f.want.Name)
      rc = ::renameat2(it->second.fd(), f.Name.c_str(), album->fd(), f.Name.c_str(),
                       RENAME_NOREPLACE);
    if (rc != 0) return Error::fromErrno(fmt::format("rename {} {}", from, albumPath), errno);
  }
  return albumPath;
}

void removeEmptyStaging(const std::string& stagedDir) {
  std::string level = dirName(stagedDir);
  // Nothing is removed unless the folder lies two levels below kStagingFolder. rmdir takes only
  // empty folders, and the inner one goes first because the level is not empty before that.
  if (baseName(dirName(level)) != kStagingFolder) return;
  ::rmdir(stagedDir.c_str());
  ::rmdir(level.c_str());
}

}  // namespace tw
