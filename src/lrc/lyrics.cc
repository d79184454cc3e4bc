// The lyrics step of an album: every MP3 and FLAC track below the folder that has no LRC file yet
// gets one from LRCLIB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "base/base.h"
#include "lrc/lrc.h"
#include "metadata/metadata.h"

namespace tw {
namespace {

std::string lrcPathFor(const std::string& track) {
  return track.substr(0, track.size() - extension(track).size()) + ".lrc";
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Error writeAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write " + path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes the file whole or not at all: a half-written LRC file would count as present on the
// next run and never be replaced. The text goes into a hidden temporary beside the target, which
// is renamed over it only once complete.
Error writeLrcFile(const std::string& path, const std::string& text) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    // Short, so that a track whose LRC name just fits never fails on the temporary's name.
    tmp = joinPath(dirName(path), ".lrc-" + std::to_string(rng()) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return Error::fromErrno("open " + path, errno);
  }
  if (fd < 0) return Error::fromErrno("open " + path, EEXIST);

  Error err;
  // The creation mode passes through the umask; the file must end up 0644 whatever it is.
  if (::fchmod(fd, 0644) != 0) err = Error::fromErrno("chmod " + tmp, errno);
  if (!err) err = writeAll(fd, text, path);
  if (::close(fd) != 0 && !err) err = Error::fromErrno("close " + path, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error::fromErrno("rename " + tmp + " " + path, errno);
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

// One track; only a failed write of its LRC file is an error.
Error handleTrack(const std::string& track, LyricsStats& stats) {
  stats.Total++;
  std::string lrcPath = lrcPathFor(track);
  if (pathExists(lrcPath)) {
    stats.AlreadyHad++;
    printLine({"→ Skipping (already has lyrics):", baseName(track)});
    return {};
  }

  auto tags = readTags(track);
  if (!tags) {
    stats.NotFound++;
    printLine({"Skipping (unable to read tags):", track, "error:", tags.error().text()});
    return {};
  }
  if (tags->Title.empty() || tags->Artist.empty() || tags->Album.empty()) {
    stats.NotFound++;
    printLine({"Skipping (missing metadata):", track});
    return {};
  }

  auto duration = TrackDuration(track);
  auto lyrics = fetchLRCLibLyrics(tags->Artist, tags->Title, tags->Album, duration ? *duration : 0);
  if (!lyrics) {
    stats.NotFound++;
    printLine({"No lyrics found:", tags->Artist, "-", tags->Title});
    return {};
  }

  if (auto err = writeLrcFile(lrcPath, lyrics->text); err) {
    return wrap(err, "writing lrc file for " + track);
  }
  (lyrics->synced ? stats.Synced : stats.Plain)++;
  printLine({"→ Downloaded lyrics:", baseName(lrcPath)});
  return {};
}

}  // namespace

LyricsResult DownloadAlbumLyrics(const std::string& albumDir) {
  LyricsResult result;
  result.err = walkDir(albumDir, [&](const std::string& path, bool isDir) -> Error {
    if (isDir) return {};
    std::string ext = toLower(extension(path));
    if (ext != ".mp3" && ext != ".flac") return {};
    return handleTrack(path, result.stats);
  });
  return result;
}

}  // namespace tw
