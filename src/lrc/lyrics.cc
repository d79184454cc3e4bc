// The lyrics step of an album: every MP3 and FLAC track below the folder that has no LRC file yet
// gets one from LRCLIB.
//
// Most of the step is waiting for LRCLIB, so the look-ups of a few tracks go out at once; the
// files are written and the lines printed on the calling thread in track order, as if the tracks
// had been looked up one after another.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base.h"
#include "lrc/lrc.h"
#include "metadata/metadata.h"

namespace tw {
namespace {

// Look-ups of one album in flight at once; one at a time when the import does one thing at a time.
size_t lookupsAtOnce() { return static_cast<size_t>(std::min(4, importWorkers())); }

std::string lrcPathFor(const std::string& track) {
  return track.substr(0, track.size() - extension(track).size()) + ".lrc";
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// What was found out about one track before its LRC file is written: nothing is printed or
// written while finding it out.
struct lookup {
  bool hadLyrics = false;  // its LRC file was there already: nothing else was looked up
  Result<MusicMetadata> tags = Error::make("not read");
  Result<Lyrics> lyrics = Error::make("not asked");
};

lookup lookUp(const std::string& track) {
  lookup l;
  if (pathExists(lrcPathFor(track))) {
    l.hadLyrics = true;
    return l;
  }
  l.tags = readTags(track);
  if (!l.tags || l.tags->Title.empty() || l.tags->Artist.empty() || l.tags->Album.empty())
    return l;
  auto duration = TrackDuration(track);
  l.lyrics = fetchLRCLibLyrics(l.tags->Artist, l.tags->Title, l.tags->Album,
                               duration ? *duration : 0);
  return l;
}

// One track, from what was looked up; only a failed write of its LRC file is an error.
Error handleTrack(const std::string& track, lookup l, LyricsStats& stats) {
  stats.Total++;
  std::string lrcPath = lrcPathFor(track);
  if (pathExists(lrcPath)) {
    stats.AlreadyHad++;
    printLine({"→ Skipping (already has lyrics):", baseName(track)});
    return {};
  }
  // Gone since it was looked at: looked up now.
  if (l.hadLyrics) l = lookUp(track);

  if (!l.tags) {
    stats.NotFound++;
    printLine({"Skipping (unable to read tags):", track, "error:", l.tags.error().text()});
    return {};
  }
  if (l.tags->Title.empty() || l.tags->Artist.empty() || l.tags->Album.empty()) {
    stats.NotFound++;
    printLine({"Skipping (missing metadata):", track});
    return {};
  }
  if (!l.lyrics) {
    stats.NotFound++;
    printLine({"No lyrics found:", l.tags->Artist, "-", l.tags->Title});
    return {};
  }

  // Whole or not at all: a half-written LRC file would count as present on every later run.
  if (auto err = replaceFile(lrcPath, l.lyrics->text); err) {
    return wrap(err, "writing lrc file for " + track);
  }
  (l.lyrics->synced ? stats.Synced : stats.Plain)++;
  printLine({"→ Downloaded lyrics:", baseName(lrcPath)});
  return {};
}

// The look-ups of an album's tracks, made by a few threads of their own in track order, each
// handed out when the album's thread asks for it.
class lookups {
 public:
  explicit lookups(const std::vector<std::string>& tracks)
      : tracks_(tracks), done_(tracks.size()), failed_(tracks.size()) {
    // A track that shares its LRC file with an earlier one is looked up only when its turn comes:
    // the earlier track may write that file first.
    std::vector<std::string> seen;
    for (const auto& track : tracks) {
      std::string lrc = lrcPathFor(track);
      bool again = false;
      for (const auto& s : seen) again = again || s == lrc;
      shared_.push_back(again);
      seen.push_back(std::move(lrc));
    }
    const size_t atOnce = lookupsAtOnce();
    // One at a time, each track is looked up in its turn on the album's thread.
    const size_t threads = atOnce > 1 ? std::min(atOnce, tracks.size()) : 0;
    for (size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the ones started do it all; with none, each track is looked up in its turn
      }
    }
  }

  ~lookups() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    for (auto& t : threads_) t.join();
  }

  lookups(const lookups&) = delete;
  lookups& operator=(const lookups&) = delete;

  // The look-up of track `i`, waiting for it when it is on its way. What a look-up threw is
  // thrown here, on the album's thread.
  lookup take(size_t i) {
    std::unique_lock lock(mu_);
    if (threads_.empty() || shared_[i]) {
      lock.unlock();
      return lookUp(tracks_[i]);
    }
    ready_.wait(lock, [&] { return done_[i].has_value() || failed_[i]; });
    if (failed_[i]) std::rethrow_exception(failed_[i]);
    return std::move(*done_[i]);
  }

 private:
  void work() {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu_);
        while (next_ < tracks_.size() && shared_[next_]) ++next_;
        if (stop_ || next_ >= tracks_.size()) return;
        i = next_++;
      }
      std::optional<lookup> found;
      std::exception_ptr thrown;
      try {
        found = lookUp(tracks_[i]);
      } catch (...) {
        thrown = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        done_[i] = std::move(found);
        failed_[i] = thrown;
      }
      ready_.notify_all();
    }
  }

  const std::vector<std::string>& tracks_;
  std::vector<bool> shared_;
  std::mutex mu_;
  std::condition_variable ready_;
  size_t next_ = 0;                          // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::vector<std::optional<lookup>> done_;  // guarded by mu_
  std::vector<std::exception_ptr> failed_;   // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace

LyricsResult DownloadAlbumLyrics(const std::string& albumDir) {
  LyricsResult result;
  std::vector<std::string> tracks;
  Error walkErr =
      walkEntries(albumDir, [&](const std::string& path, const DirEntry& entry) -> Error {
        // Folders, and whatever is no plain file: a link to a track is no track of this album.
        if (!entry.isRegular) return {};
        std::string ext = toLower(extension(path));
        if (ext == ".mp3" || ext == ".flac") tracks.push_back(path);
        return {};
      });
  lookups found(tracks);
  for (size_t i = 0; i < tracks.size(); ++i) {
    // A failed write ends the step there, as it ends the walk.
    if (auto err = handleTrack(tracks[i], found.take(i), result.stats); err) {
      result.err = err;
      return result;
    }
  }
  result.err = walkErr;
  return result;
}

}  // namespace tw
