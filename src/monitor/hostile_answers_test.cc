// Transfer answers and remote names as a hostile peer or daemon would send them, against what
// may and may not move out of the download folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "testing/import_helpers.h"  // filesUnder
#include "monitor/monitor.h"
#include "monitor/registry.h"
#include "testing/capture_log.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

using namespace tw::testing;

// Every file below `root` (links included, not followed) with its bytes.
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& f : filesUnder(root)) {
    std::string path = root + "/" + f;
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    out[f] = n >= 0 ? "-> " + std::string(buf, n) : readFile(path);
  }
  return out;
}

TEST(HostileAnswers, NothingOutsideTheDownloadsOwnFilesMoves) {
  // Every file is 4 bytes: "ours" is what the daemon downloaded for this fetch, "vict" belongs to
  // someone else and must stay where it is, whatever the answer says.
  struct hostileCase {
    const char* what;
    std::string remote;         // the queued file's remote name
    std::string localFilename;  // in the answer, with ROOT and OUT replaced
    std::function<void(const std::string& root)> disk;  // the daemon's files below ROOT
    std::string error;               // the job's error: empty when the files were staged
    std::vector<std::string> staged;  // what the staging folder holds then
  };
  auto ours = [](std::string rel) {
    return [rel](const std::string& root) { writeFile(root + "/" + rel, "ours"); };
  };
  const hostileCase cases[] = {
      {"NUL inside the folder name", std::string("@@e\\Music\\Eps\0ilon\\01.flac", 26), "",
       ours("Eps_ilon/01.flac"), "", {"Eps_ilon/01.flac"}},
      {"NUL starting the folder name", std::string("@@z\\Music\\\0zz\\01.flac", 21), "",
       ours("_zz/01.flac"), "", {"_zz/01.flac"}},
      {"control characters in the name", "@@c\\Music\\Al\tbum\\0\n1\x1b.flac", "",
       ours("Al_bum/0_1_.flac"), "", {"Al_bum/0_1_.flac"}},
      {"a slash inside one segment", "@@x\\Music\\AC/DC\\01.flac", "", ours("AC_DC/01.flac"), "",
       {"AC_DC/01.flac"}},
      {"a parent folder as the last folder", "@@x\\Music\\..\\01.flac", "", nullptr,
       "cannot store the download: remote name \"..\" cannot be a local name", {}},
      {"an empty last folder", "@@x\\Music\\\\01.flac", "", nullptr,
       "cannot store the download: remote name \"\" cannot be a local name", {}},
      {"a parent folder as the name", "@@x\\Music\\Album\\..", "", nullptr,
       "cannot store the download: remote name \"..\" cannot be a local name", {}},
      {"no folder at all", "01.flac", "", nullptr,
       "cannot store the download: remote file \"01.flac\" has no folder", {}},
      {"an absolute localFilename outside", "@@x\\Music\\Album\\01.flac", "OUT/01.flac",
       ours("Album/01.flac"), "", {"Album/01.flac"}},
      {"a localFilename climbing out", "@@x\\Music\\Album\\01.flac", "ROOT/../outside/01.flac",
       ours("Album/01.flac"), "", {"Album/01.flac"}},
      {"a relative localFilename", "@@x\\Music\\Album\\01.flac", "outside/01.flac",
       ours("Album/01.flac"), "", {"Album/01.flac"}},
      {"a localFilename naming the download folder's own file", "@@x\\Music\\Album\\01.flac",
       "ROOT/Eps/01.flac\n", ours("Album/01.flac"), "", {"Album/01.flac"}},
      {"a localFilename inside", "@@x\\Music\\Album\\01.flac", "ROOT/Else/01.flac",
       ours("Else/01.flac"), "", {"Else/01.flac"}},
      {"a linked album folder", "@@g\\Music\\Gamma\\01.flac", "", nullptr,
       "refusing ROOT/Gamma: a link, not a folder", {}},
      {"a localFilename through a linked folder", "@@x\\Music\\Album\\01.flac", "ROOT/Gamma/01.flac",
       nullptr, "refusing ROOT/Gamma: a link, not a folder", {}},
      {"a linked track", "@@x\\Music\\Album\\01.flac", "",
       [](const std::string& root) {
         makeDirs(root + "/Album");
         ASSERT_EQ(::symlink((root + "/../outside/01.flac").c_str(),
                             (root + "/Album/01.flac").c_str()),
                   0);
       },
       "waiting", {}},
      {"a folder in place of the track", "@@x\\Music\\Album\\01.flac", "",
       [](const std::string& root) { writeFile(root + "/Album/01.flac/x", "ours"); }, "waiting",
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string root = tmp / "dl", outside = tmp / "outside";
    writeFile(outside + "/01.flac", "vict");
    writeFile(root + "/Eps/01.flac", "vict");  // another download
    writeFile(root + "/01.flac", "vict");      // loose in the download folder
    writeFile(root + "/AC/DC/01.flac", "vict");
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/Gamma").c_str()), 0);
    if (c.disk) c.disk(root);
    auto replace = [&](std::string s) {
      for (auto [from, to] : {std::pair{"ROOT", root}, {"OUT", outside}}) {
        for (size_t at; (at = s.find(from)) != std::string::npos;)
          s.replace(at, std::string(from).size(), to);
      }
      return s;
    };
    const auto before = contents(tmp.path());

    FakeSlskd fake;
    ScopedEnv url("SLSKD_URL", fake.url()), key("SLSKD_API_KEY"), library("LIBRARY_DIR"),
        dl("SLSKD_DOWNLOAD_DIR", root), other("SLSKD_DOWNLOADS_DIR");
    const std::string mbid = "hostile-" + std::to_string(n++);
    albumFolder folder;
    folder.Username = "peer";
    folder.Dir = fileDir(c.remote);
    folder.Files.push_back(slskdFile{c.remote, 4, "", {}, 0, 0, 0});
    auto job = newFetchEntry(mbid, "Artist", "Album");
    registerDownload(mbid, "Artist", "Album", folder, job);
    fake.setTransfers("peer", {{c.remote, 4, "Completed, Succeeded", replace(c.localFilename)}});
    {
      CaptureLog log;
      checkPendingDownloads();
    }
    for (int i = 0; i < 500 && !job->done() && c.error != "waiting"; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::map<std::string, std::string> after = contents(tmp.path());

    if (c.error == "waiting") {
      EXPECT_FALSE(job->done()) << job->snapshot().ErrMsg;
      EXPECT_EQ(after, before);
      for (const auto& [m, pd] : snapshotPendingDownloads()) removePendingDownload(pd);
      continue;
    }
    ASSERT_TRUE(job->done());
    EXPECT_TRUE(snapshotPendingDownloads().empty());
    std::vector<std::string> staged;
    for (const auto& [path, bytes] : after) {
      const std::string prefix = "dl/.tarnwick-staging/";
      if (path.rfind(prefix, 0) != 0) continue;
      EXPECT_EQ(bytes, "ours") << path;
      staged.push_back(path.substr(path.find('/', prefix.size()) + 1));
    }
    EXPECT_EQ(staged, c.staged);
    if (c.error.empty()) {
      // Staged, the import stopped at once for want of a library.
      EXPECT_EQ(job->snapshot().ErrMsg, "LIBRARY_DIR is not set");
    } else {
      EXPECT_EQ(job->snapshot().ErrMsg, replace(c.error));
    }
    // Everything that was not this download's is where and as it was.
    for (const auto& [path, bytes] : before) {
      if (bytes == "ours") continue;
      EXPECT_EQ(after.count(path) ? after[path] : "(gone)", bytes) << path;
    }
  }
}

}  // namespace
}  // namespace tw
