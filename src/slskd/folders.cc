// Candidate album folders: a search's files grouped by peer and remote directory, each folder rated
// by the best audio quality among its files.
#include <algorithm>
#include <cassert>
#include <unordered_map>

#include "base/fs.h"
#include "base/text.h"
#include "slskd/slskd.h"

namespace tw {
namespace {

constexpr int64_t kBitRate = 0, kSampleRate = 4, kBitDepth = 5;

// Peers' names use backslashes, while the path helpers get forward slashes: "M\A\1.mp3" becomes
// "M/A/1.mp3".
std::string slashes(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The value of the last attribute with `code`; else the member the daemon flattened it into.
int64_t attribute(const slskdFile& f, int64_t code, int64_t flattened) {
  // A separate flag, so that an attribute present with value 0 still wins over the flattened
  // member.
  int64_t value = 0;
  bool found = false;
  for (const auto& a : f.Attributes) {
    if (a.Type == code) {
      value = a.Value;
      found = true;
    }
  }
  return found ? value : flattened;
}

// Both parts count: the same directory name at two peers makes two folders.
struct folderKey {
  std::string user, dir;
  bool operator==(const folderKey&) const = default;
};

struct folderKeyHash {
  size_t operator()(const folderKey& k) const {
    size_t h = std::hash<std::string>{}(k.user);
    return h ^ (std::hash<std::string>{}(k.dir) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace

std::string fileDir(std::string_view filename) { return dirName(slashes(filename)); }

// "FLAC" becomes ".flac", ".mp3" stays as it is, and empty stays empty.
std::string normaliseExt(std::string_view raw) {
  std::string ext = toLower(raw);
  if (!ext.empty() && ext[0] != '.') ext.insert(ext.begin(), '.');
  return ext;
}

// The file's name is consulted only when the daemon's extension is empty or a lone dot.
std::string fileExtension(const slskdFile& f) {
  std::string ext = normaliseExt(f.Extension);
  if (ext.empty() || ext == ".") ext = toLower(extension(slashes(f.Filename)));
  return ext;
}

namespace {

// Higher is better, and 0 means neither MP3 nor FLAC. For an MP3 the flattened bit rate counts
// only when no bit rate attribute exists: attribute 192 with member 320 rates 1. A FLAC at 16 bit
// and 44100 ranks above one at 24 bit and 96000; other or unknown combinations rate 3.
int qualityOf(const slskdFile& f, const std::string& ext) {
  if (ext == ".mp3") {
    bool any = false;
    for (const auto& a : f.Attributes) {
      if (a.Type != kBitRate) continue;
      any = true;
      if (a.Value >= 315) return 2;
    }
    return !any && f.BitRate >= 315 ? 2 : 1;
  }
  if (ext == ".flac") {
    int64_t rate = attribute(f, kSampleRate, f.SampleRate);
    int64_t depth = attribute(f, kBitDepth, f.BitDepth);
    if (depth == 16 && rate == 44100) return 5;
    if (depth == 24 && rate == 96000) return 4;
    return 3;
  }
  return 0;
}

}  // namespace

int fileQuality(const slskdFile& f) { return qualityOf(f, fileExtension(f)); }

std::vector<albumFolder> groupAlbumFolders(const std::vector<slskdPeerResponse>& responses) {
  std::vector<albumFolder> folders;
  // Maps to positions and not to pointers, since growing `folders` may move its elements.
  std::unordered_map<folderKey, size_t, folderKeyHash> index;
  for (const auto& r : responses) {
    for (const auto& f : r.Files) {
      std::string ext = fileExtension(f);
      if (ext != ".flac" && ext != ".mp3") continue;
      folderKey key{r.Username, fileDir(f.Filename)};
      // The size before the insertion is the position a new folder will take. The map copies
      // `key`, which is why its directory can be moved from on the next line.
      auto [it, added] = index.try_emplace(key, folders.size());
      if (added) folders.push_back(albumFolder{key.user, std::move(key.dir), {}, 0});
      albumFolder& folder = folders[it->second];
      folder.Files.push_back(f);
      folder.Quality = std::max(folder.Quality, qualityOf(f, ext));
    }
  }
  return folders;
}

// Quality decides first, then the number of files: one file rated 5 beats twelve rated 4. On a
// full tie the earlier folder stays. The result refers into `folders`, which must outlive it.
const albumFolder& bestAlbumFolder(const std::vector<albumFolder>& folders) {
  assert(!folders.empty());
  const albumFolder* best = &folders.front();
  for (const auto& f : folders) {
    if (f.Quality > best->Quality ||
        (f.Quality == best->Quality && f.Files.size() > best->Files.size())) {
      best = &f;
    }
  }
  return *best;
}

// The numbers are those of qualityOf, so the two have to change together.
std::string qualityLabel(int q) {
  switch (q) {
    case 5:
      return "FLAC 16bit/44.1kHz";
    case 4:
      return "FLAC 24bit/96kHz";
    case 3:
      return "FLAC";
    case 2:
      return "MP3 320kbps";
    case 1:
      return "MP3";
    default:
      return "unknown";
  }
}

}  // namespace tw
