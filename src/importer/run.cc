#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base.h"
#include "files/files.h"
#include "importer/console.h"
#include "importer/importer.h"

namespace tw {
namespace {

using albumList = std::vector<std::shared_ptr<AlbumResult>>;

// IMPORT_WORKERS, a bad value said in the log.
int importWorkersLogged() {
  std::string ignored;
  int n = importWorkers(&ignored);
  if (!ignored.empty()) logLine({ignored});
  return n;
}

// The album sequence for the import folder's entry `name`: its tracks, its report entry, the
// album steps. A folder without tracks at its top level, or one that cannot be listed, makes no
// report entry.
void importAlbum(albumList& albums, const std::string& importDir, const std::string& libraryDir,
                 const std::string& name, placedFiles& placed, batchReporter& out) {
  albumImport album{joinPath(importDir, name), {}, libraryDir, "", &placed};
  auto tracks = getAudioFiles(album.Dir);
  if (!tracks) return out.scanFailed(album.Dir, tracks.error());
  if (tracks->empty()) return;
  album.Tracks = std::move(*tracks);

  out.albumStarting(name, album.Dir);
  auto result = std::make_shared<AlbumResult>();
  result->Name = name;
  result->Path = album.Dir;
  result->TrackCount = static_cast<int>(album.Tracks.size());
  albums.push_back(result);
  (void)RunAlbumSteps(album, *result, out);
}

// The import folder's entries that are folders, in name order, and which of them hold tracks.
struct albumFolders {
  std::vector<std::string> names;
  std::vector<bool> isAlbum;
  int albums = 0;
};

// --- albums one after another ---

void importOneByOne(ImportSession& session, const std::string& importDir,
                    const std::string& libraryDir, const albumFolders& folders,
                    batchReporter& out) {
  runProgress progress;
  progress.total = folders.albums;
  placedFiles placed;
  for (size_t i = 0; i < folders.names.size(); i++) {
    if (folders.isAlbum[i]) {
      progress.album = folders.names[i];
      setRunProgress(progress);
    }
    importAlbum(session.Albums, importDir, libraryDir, folders.names[i], placed, out);
    if (folders.isAlbum[i]) {
      progress.album.clear();
      progress.done++;
      setRunProgress(progress);
    }
  }
}

// --- albums at once ---

// Albums imported at once still resolve their metadata and place their files in folder order,
// each after the one before has: beets judges an album against what the earlier ones added to
// its library, and a name in the library goes to the album that a run of one album after another
// would give it. What lies between (lyrics, ReplayGain, the cover) overlaps.
class albumTurns {
 public:
  enum stage { metadata = 1, placement = 2 };

  explicit albumTurns(size_t albums) : passed_(albums, 0) {}

  // Until the album before `album` has passed `s`.
  void await(size_t album, stage s) {
    if (album == 0) return;
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return passed_[album - 1] >= s; });
  }
  // `album` has passed `s` and every stage before it.
  void pass(size_t album, stage s) {
    {
      std::lock_guard lock(mu_);
      passed_[album] = std::max(passed_[album], static_cast<int>(s));
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<int> passed_;  // guarded by mu_: the last stage each album passed
};

// The run's reporter for one album, waiting for the album's turn before the metadata and the
// move.
class takingTurns : public batchReporter {
 public:
  takingTurns(batchReporter& out, albumTurns& turns, size_t album)
      : out_(out), turns_(turns), album_(album) {}

  void albumStarting(const std::string& name, const std::string& dir) override {
    out_.albumStarting(name, dir);
  }
  void scanFailed(const std::string& dir, const Error& err) override { out_.scanFailed(dir, err); }
  void stepStarting(const stepEntry& step) override {
    if (step.Step == albumStep::TagMetadata) turns_.await(album_, albumTurns::metadata);
    if (step.Step == albumStep::Move) turns_.await(album_, albumTurns::placement);
    out_.stepStarting(step);
  }
  void stepFinished(const stepEntry& step, const Error& err, const AlbumResult& result) override {
    if (step.Step == albumStep::TagMetadata) turns_.pass(album_, albumTurns::metadata);
    out_.stepFinished(step, err, result);
  }
  void placing(placement what) override { out_.placing(what); }
  void placementFailed(placement what, const std::string& path, const Error& err) override {
    out_.placementFailed(what, path, err);
  }

 private:
  batchReporter& out_;
  albumTurns& turns_;
  size_t album_;
};

// The albums handed to a few worker threads in folder order. Each album's output is held back
// and written out whole once it and every album before it are done, so the console reads as a
// run of one album after another; the report keeps the folder order too.
class albumPool {
 public:
  albumPool(const std::string& importDir, const std::string& libraryDir,
            const albumFolders& folders, batchReporter& out)
      : importDir_(importDir),
        libraryDir_(libraryDir),
        folders_(folders),
        out_(out),
        turns_(folders.names.size()),
        slots_(folders.names.size()) {}

  ~albumPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    for (auto& t : threads_) t.join();
  }

  albumPool(const albumPool&) = delete;
  albumPool& operator=(const albumPool&) = delete;

  // Imports every album with up to `workers` at once, into `session`. What an album's import
  // threw is thrown here once the albums already going have ended and been written out; no
  // album is started after it.
  void run(ImportSession& session, int workers) {
    const size_t n = slots_.size();
    const size_t threads = std::min(n, static_cast<size_t>(workers));
    for (size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the ones started do it all
      }
    }
    if (threads_.empty()) work();

    std::exception_ptr thrown;
    runProgress shown;
    shown.total = folders_.albums;
    size_t written = 0;
    for (bool over = n == 0; !over;) {
      std::vector<size_t> ready;
      runProgress now = shown;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return changedSince_; });
        changedSince_ = false;
        while (written < n && slots_[written].finished) ready.push_back(written++);
        // Albums start in folder order, so once one is never started none after it is.
        over = written == n || (stop_ && !slots_[written].started);
        now = progressLocked();
      }
      for (size_t i : ready) {
        slot& s = slots_[i];
        s.output.release();
        session.Albums.insert(session.Albums.end(), s.albums.begin(), s.albums.end());
        if (s.thrown && !thrown) thrown = s.thrown;
      }
      if (now != shown) setRunProgress(shown = now);
    }
    if (thrown) std::rethrow_exception(thrown);
  }

 private:
  struct slot {
    outputBlock output;
    albumList albums;  // its report entry, when it has one
    std::exception_ptr thrown;
    bool started = false;   // guarded by mu_
    bool finished = false;  // guarded by mu_
  };

  void work() {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu_);
        if (stop_ || next_ == slots_.size()) return;
        i = next_++;
        slots_[i].started = true;
        changedSince_ = true;
      }
      changed_.notify_all();
      importHeldBack(i);
      {
        std::lock_guard lock(mu_);
        slots_[i].finished = true;
        if (slots_[i].thrown) stop_ = true;
        changedSince_ = true;
      }
      changed_.notify_all();
    }
  }

  // One album on this thread, its output held in its slot.
  void importHeldBack(size_t i) {
    slot& s = slots_[i];
    holdOutput(&s.output);
    scopeExit unhold([] { holdOutput(nullptr); });
    // However it ends, the albums after it may take their turns.
    scopeExit done([&] { turns_.pass(i, albumTurns::placement); });
    try {
      takingTurns out(out_, turns_, i);
      importAlbum(s.albums, importDir_, libraryDir_, folders_.names[i], placed_, out);
    } catch (...) {
      s.thrown = std::current_exception();
    }
  }

  // The page's view: the first album in folder order still going through the steps, and how
  // many are done.
  runProgress progressLocked() const {
    runProgress p;
    p.total = folders_.albums;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!folders_.isAlbum[i]) continue;
      if (slots_[i].finished) {
        p.done++;
      } else if (slots_[i].started && p.album.empty()) {
        p.album = folders_.names[i];
      }
    }
    return p;
  }

  const std::string& importDir_;
  const std::string& libraryDir_;
  const albumFolders& folders_;
  batchReporter& out_;
  placedFiles placed_;
  albumTurns turns_;
  std::vector<slot> slots_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t next_ = 0;             // guarded by mu_
  bool stop_ = false;           // guarded by mu_
  bool changedSince_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// Clustering and every album folder in name order. A folder that cannot be clustered or listed
// ends the run early, without the closing line.
void importFolder(ImportSession& session, const std::string& importDir,
                  const std::string& libraryDir, int workers, batchReporter& out) {
  if (auto err = cluster(importDir); err) {
    logLine({"Failed to cluster top-level audio files:", err.text()});
    return;
  }
  auto entries = listDir(importDir);
  if (!entries) {
    logLine({"Failed to read import dir:", entries.error().text()});
    return;
  }
  // Judged from the entry itself: a link to a folder is passed over like any other non-folder.
  albumFolders folders;
  for (const auto& entry : *entries) {
    if (entry.isDir) folders.names.push_back(entry.name);
  }
  // The page shows how many of the run's albums are done: the folders with tracks at their top.
  for (const auto& name : folders.names) {
    auto tracks = getAudioFiles(joinPath(importDir, name));
    folders.isAlbum.push_back(tracks && !tracks->empty());
    if (folders.isAlbum.back()) folders.albums++;
  }
  runProgress progress;
  progress.total = folders.albums;
  setRunProgress(progress);

  if (workers <= 1) {
    importOneByOne(session, importDir, libraryDir, folders, out);
  } else {
    albumPool(importDir, libraryDir, folders, out).run(session, workers);
  }
  out.runFinished();
}

// The run, once it holds the running flag.
void runClaimed(batchReporter& out) {
  // However the run ends, the next one may start.
  scopeExit release([] { endRun(); });
  const std::string importDir = env("IMPORT_DIR");
  const std::string libraryDir = env("LIBRARY_DIR");
  if (importDir.empty() || libraryDir.empty()) {
    logLine({"IMPORT_DIR and LIBRARY_DIR must be set"});
    return;
  }
  const int workers = importWorkersLogged();
  auto session = std::make_shared<ImportSession>();
  session->StartedAt = Clock::now();
  out.runStarting();
  // Said once, before the first move fails: with no copy fallback every file would stay behind.
  if (!copyModeOn() && onDifferentFileSystems(importDir, libraryDir))
    out.libraryOnAnotherFileSystem();
  importFolder(*session, importDir, libraryDir, workers, out);
  publishSession(session);
}

}  // namespace

void RunImporter() {
  consoleReporter console;
  RunImporterWith(console);
}

void RunImporterWith(batchReporter& reporter) {
  // A run stopped by an exception publishes nothing: the page keeps the last finished run.
  runCatching("import run", [&] {
    if (claimRun()) runClaimed(reporter);
  });
}

void runClaimedImport() {
  consoleReporter console;
  runCatching("import run", [&] { runClaimed(console); });
}

}  // namespace tw
