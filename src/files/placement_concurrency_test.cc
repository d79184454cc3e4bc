#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "files/files.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::exists;
using ::testing::HasSubstr;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

const MusicMetadata kAlbum = [] {
  MusicMetadata m;
  m.Artist = "Nina Park";
  m.Album = "Blue Hour";
  m.Year = "1959";
  return m;
}();
const std::string kAlbumDir = "lib/Nina Park/[1959] Blue Hour/";

// Names every run brings (so they meet in the library) and one of its own.
const std::vector<std::string> kShared = {"01 Intro.flac", "02 Song.flac", "03 Outro.flac"};

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One import run into the album folder: the batch import or the import of a download.
struct runSpec {
  std::string name;  // its source folder, and the bytes of its files
  placementRule rule;
};

const runSpec kBatch{"batch", placementRule::replaceEarlierRun};
const runSpec kPeer1{"peer1", placementRule::neverReplace};
const runSpec kPeer2{"peer2", placementRule::neverReplace};

// How the runs meet.
enum class schedule {
  oneAfterAnother,  // each run ends before the next begins
  atOnce,           // every run on a thread of its own, all set off together
  // The first run begins, the others run whole, then the first places its files: they are not
  // an earlier run's files to it.
  firstAroundTheRest,
};

struct placementCase {
  std::string what;
  std::vector<runSpec> runs;
  schedule when;
  std::map<std::string, std::string> library;  // in the album folder before the runs
  // The album folder's files afterwards, where the schedule decides them; empty: not checked.
  std::map<std::string, std::string> want;
};

std::string bytesOf(const runSpec& run, const std::string& file) { return run.name + ":" + file; }

struct placed {
  std::string source;
  std::string dest;
  Error err;
};

// The runs' outcomes, one list per run.
using outcomes = std::vector<std::vector<placed>>;

void placeAll(const std::string& root, const runSpec& run, placedFiles& files,
              std::vector<placed>& out) {
  albumPlacement into(root + "/lib", kAlbum, files);
  std::vector<std::string> names = kShared;
  names.push_back(run.name + ".lrc");
  for (const auto& name : names) {
    placed p{root + "/" + run.name + "/" + name, root + "/" + kAlbumDir + name, {}};
    p.err = into.place(p.source);
    out.push_back(std::move(p));
  }
}

outcomes runAll(const std::string& root, const placementCase& c) {
  outcomes out(c.runs.size());
  testing::CaptureStdout quiet;
  switch (c.when) {
    case schedule::oneAfterAnother:
      for (size_t i = 0; i < c.runs.size(); i++) {
        placedFiles run(c.runs[i].rule);
        placeAll(root, c.runs[i], run, out[i]);
      }
      break;
    case schedule::atOnce: {
      std::latch start(static_cast<std::ptrdiff_t>(c.runs.size()));
      std::vector<std::thread> threads;
      for (size_t i = 0; i < c.runs.size(); i++) {
        threads.emplace_back([&, i] {
          placedFiles run(c.runs[i].rule);
          start.arrive_and_wait();
          placeAll(root, c.runs[i], run, out[i]);
        });
      }
      for (auto& t : threads) t.join();
      break;
    }
    case schedule::firstAroundTheRest: {
      placedFiles first(c.runs[0].rule);
      for (size_t i = 1; i < c.runs.size(); i++) {
        placedFiles run(c.runs[i].rule);
        placeAll(root, c.runs[i], run, out[i]);
      }
      placeAll(root, c.runs[0], first, out[0]);
      break;
    }
  }
  return out;
}

// What must hold whatever the order: every file is in the library or still at its source, a
// placement that reports success holds the library name with its bytes, one that fails leaves
// the file where it was and names the place it could not take, and the import of a download
// never touches a file that was in the library.
void checkNothingLost(const placementCase& c, const outcomes& out,
                      const std::map<std::string, ino_t>& before, const std::string& root) {
  bool batchRan = false;
  for (size_t i = 0; i < c.runs.size(); i++) {
    const runSpec& run = c.runs[i];
    batchRan |= run.rule == placementRule::replaceEarlierRun;
    for (const auto& p : out[i]) {
      const std::string bytes = bytesOf(run, baseName(p.source));
      SCOPED_TRACE(bytes);
      if (!p.err) {
        EXPECT_EQ(readFile(p.dest), bytes) << "reported placed, yet not in the library";
        continue;
      }
      EXPECT_EQ(readFile(p.source), bytes) << "neither placed nor left: " << p.err.text();
      EXPECT_THAT(p.err.text(), HasSubstr(p.dest));
      if (run.rule == placementRule::neverReplace) {
        EXPECT_EQ(p.err.text(),
                  p.dest + " is already in the library: " + p.source + " stays where it is");
      }
    }
  }
  if (batchRan) return;
  for (const auto& [name, bytes] : c.library) {
    EXPECT_EQ(readFile(root + "/" + kAlbumDir + name), bytes);
    EXPECT_EQ(inode(root + "/" + kAlbumDir + name), before.at(name)) << name << " was replaced";
  }
}

std::map<std::string, std::string> albumFolder(const std::string& root) {
  std::map<std::string, std::string> files;
  auto entries = listDir(root + "/" + kAlbumDir);
  if (entries)
    for (const auto& e : *entries) files[e.name] = readFile(root + "/" + kAlbumDir + e.name);
  return files;
}

TEST(PlacementRaces, NoFileIsLostAndADownloadNeverReplacesTheLibrarysFiles) {
  const std::string user = "the user's own bytes";
  const std::vector<placementCase> cases = {
      {"a download whose name is taken leaves its file in its folder",
       {kPeer1},
       schedule::oneAfterAnother,
       {{"01 Intro.flac", user}},
       {{"01 Intro.flac", user},
        {"02 Song.flac", "peer1:02 Song.flac"},
        {"03 Outro.flac", "peer1:03 Outro.flac"},
        {"peer1.lrc", "peer1:peer1.lrc"}}},
      {"importing an album again replaces what an earlier run left",
       {kBatch},
       schedule::oneAfterAnother,
       {{"01 Intro.flac", "an earlier run's bytes"}},
       {{"01 Intro.flac", "batch:01 Intro.flac"},
        {"02 Song.flac", "batch:02 Song.flac"},
        {"03 Outro.flac", "batch:03 Outro.flac"},
        {"batch.lrc", "batch:batch.lrc"}}},
      {"a batch import keeps what downloads placed while it was going",
       {kBatch, kPeer1, kPeer2},
       schedule::firstAroundTheRest,
       {{"01 Intro.flac", user}},
       {{"01 Intro.flac", "batch:01 Intro.flac"},
        {"02 Song.flac", "peer1:02 Song.flac"},
        {"03 Outro.flac", "peer1:03 Outro.flac"},
        {"batch.lrc", "batch:batch.lrc"},
        {"peer1.lrc", "peer1:peer1.lrc"},
        {"peer2.lrc", "peer2:peer2.lrc"}}},
      {"two downloads after the batch import",
       {kBatch, kPeer1, kPeer2},
       schedule::oneAfterAnother,
       {},
       {{"01 Intro.flac", "batch:01 Intro.flac"},
        {"02 Song.flac", "batch:02 Song.flac"},
        {"03 Outro.flac", "batch:03 Outro.flac"},
        {"batch.lrc", "batch:batch.lrc"},
        {"peer1.lrc", "peer1:peer1.lrc"},
        {"peer2.lrc", "peer2:peer2.lrc"}}},
      {"a batch import and two downloads at once",
       {kBatch, kPeer1, kPeer2},
       schedule::atOnce,
       {},
       {}},
      {"the same, beside the user's file",
       {kBatch, kPeer1, kPeer2},
       schedule::atOnce,
       {{"02 Song.flac", user}},
       {}},
      {"two downloads at once beside the user's file",
       {kPeer1, kPeer2},
       schedule::atOnce,
       {{"01 Intro.flac", user}},
       {}},
  };
  for (const char* copyMode : {"false", "true"}) {
    ScopedEnv mode("COPYMODE", copyMode);
    for (const auto& c : cases) {
      // A race shows only now and then: the runs that meet on threads meet many times.
      const int rounds = c.when == schedule::atOnce ? 40 : 1;
      for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(c.what + (copyMode[0] == 't' ? " (copy mode)" : "") + ", round " +
                     std::to_string(round));
        TempDir d;
        std::map<std::string, ino_t> before;
        for (const auto& [name, bytes] : c.library) {
          writeFile(d / (kAlbumDir + name), bytes);
          before[name] = inode(d / (kAlbumDir + name));
        }
        for (const auto& run : c.runs) {
          for (const auto& name : kShared)
            writeFile(d / (run.name + "/" + name), bytesOf(run, name));
          writeFile(d / (run.name + "/" + run.name + ".lrc"), bytesOf(run, run.name + ".lrc"));
        }
        outcomes out = runAll(d.path(), c);
        checkNothingLost(c, out, before, d.path());
        if (!c.want.empty()) {
          EXPECT_EQ(albumFolder(d.path()), c.want);
        }
        // No copy in progress is left behind under a name of its own.
        for (const auto& [name, bytes] : albumFolder(d.path()))
          EXPECT_NE(name[0], '.') << "a temporary was left: " << name;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace tw
