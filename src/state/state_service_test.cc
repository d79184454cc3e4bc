// The real service with STATE_DIR, killed and started again: what the page and the Discover
// endpoints show comes back, pending downloads are imported after the restart, a search cut short
// ends failed, and the database survives kills at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "base/json.h"
#include "monitor/staging.h"
#include "testing/fake_musicbrainz.h"
#include "testing/fake_slskd.h"
#include "testing/service_process.h"
#include "testing/testing.h"

namespace tw {
namespace {

using namespace tw::testing;

// A failed request gives the JSON string "no answer" and a body that is not JSON gives a discarded
// value. Neither is an object, which is how waitForJob and logHas recognise them.
ojson getJson(const std::string& target) {
  auto res = serviceClient().Get(target);
  if (!res || res->status != 200) return "no answer";
  return ojson::parse(res->body, nullptr, false);
}

// The text for a failed request holds none of the page's markers, so a wait for "Last Run" simply
// goes on.
std::string getPage() {
  auto res = serviceClient().Get("/");
  return res ? res->body : "no answer";
}

// Compares whole lines, not parts of them. The shape is checked first because indexing a const
// JSON value by a key it lacks is undefined.
bool logHas(const ojson& job, const std::string& line) {
  if (!job.is_object() || !job.contains("log") || !job["log"].is_array()) return false;
  for (const auto& l : job["log"])
    if (l == line) return true;
  return false;
}

// Returns the last state read even when the time runs out, so the caller's own expectations show
// what the job looked like. `until` sees only objects and may index them freely.
ojson waitForJob(const std::string& id, const std::function<bool(const ojson&)>& until) {
  ojson job;
  waitFor(
      [&] {
        job = getJson("/discover/fetch/status?id=" + id);
        return job.is_object() && until(job);
      },
      60);
  return job;
}

// The response is ignored on purpose of the random kills test, where posts go on for a moment
// after the service has died.
void startFetch(const std::string& id, const std::string& artist, const std::string& album) {
  ojson body{{"id", id}, {"artist", artist}, {"album", album}};
  serviceClient().Post("/discover/fetch", body.dump(), "application/json");
}

// Files are named 01, 02 and so on with sizes 1001, 1002 and so on. The leading zero is fixed, so
// the two-digit form that sharedAlbum cuts out holds for up to nine files.
ojson peerWithFolder(const std::string& user, const std::string& dir, int files) {
  ojson list = ojson::array();
  for (int i = 1; i <= files; i++)
    list.push_back({{"filename", dir + "\\0" + std::to_string(i) + " - Track.flac"},
                    {"size", 1000 + i},
                    {"extension", "flac"},
                    {"bitDepth", 16},
                    {"sampleRate", 44100}});
  return {{"username", user}, {"files", list}};
}

// The rows of `sql` on the database file, fields joined by "|".
std::vector<std::string> query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  // Read-only, so a missing database is reported and not created. SQLite can hand back a handle
  // even when opening fails, hence the close on that path too.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open"};
  }
  char* err = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** vals, char**) {
        // NULL becomes empty text: the fields a, NULL, b give "a||b".
        std::string row;
        for (int i = 0; i < n; i++) row += std::string(i ? "|" : "") + (vals[i] ? vals[i] : "");
        static_cast<std::vector<std::string>*>(out)->push_back(row);
        return 0;
      },
      &rows, &err);
  // An SQL error becomes a row of its own. Without it, a broken statement would pass the checks
  // that expect no rows.
  if (err) rows.push_back(std::string("error: ") + err);
  sqlite3_free(err);
  sqlite3_close(db);
  return rows;
}

// A peer's folder of `count` real tracks of the album: the search offers them at their real
// sizes, and the daemon writes each into its download folder once its transfer has succeeded.
ojson sharedAlbum(FakeSlskd& slskd, const std::string& scratch, const std::string& user,
                  const std::string& dir, int count, const std::string& artist,
                  const std::string& album) {
  ojson peer = peerWithFolder(user, dir, count);
  for (auto& file : peer["files"]) {
    const std::string filename = file["filename"];
    // The tags come from the file name: "Music\Band\Done Album\01 - Track.flac" leaves "01 -
    // Track.flac", whose first two characters give the title "Track 01" and the track number "01".
    const std::string title = filename.substr(filename.rfind('\\') + 1);
    const std::string made = scratch + "/" + user + "/" + title;
    makeAudio(made, Audio::Flac16_44,
              {{"artist", artist},
               {"album", album},
               {"date", "2024"},
               {"title", "Track " + title.substr(0, 2)},
               {"track", title.substr(0, 2)}},
              0.3);
    std::string bytes = readFile(made);
    // Replaces the made-up size from peerWithFolder, and must come before the move below takes the
    // bytes away.
    file["size"] = bytes.size();
    slskd.shareFile(user, filename, std::move(bytes));
  }
  return peer;
}

// The transfers of `user` succeed: the daemon writes the files where it stores them.
void arrive(FakeSlskd& slskd, const std::string& user) {
  slskd.setTransferState(user, "Completed, Succeeded");
}

// The addresses for MusicBrainz, cover art and lyrics all lead here, so those lookups find nothing
// and the tests need no network.
void answerWeb(const httplib::Request&, httplib::Response& res) {
  res.status = 404;
  res.set_content(R"({"error":"Not Found"})", "application/json");
}

// The folders, fakes and environment of one service. Members are built in the order declared, so
// `tmp` must stay ahead of the paths made from it, and `stateDir` ahead of `db`. Tests declare
// this before the process they start, so the process object is destroyed first, while its folders
// and fakes still exist.
struct stateService {
  TempDir tmp;
  std::string downloads = tmp / "downloads";
  std::string library = tmp / "library";
  std::string importDir = tmp / "import";
  std::string stateDir = tmp / "state";
  std::string db = stateDir + "/tarnwick.db";
  FakeMusicBrainz web{answerWeb};
  FakeSlskd slskd;
  std::map<std::string, std::string> env;
  int starts = 0;

  // The state folder is not made here: opening the store creates it.
  stateService() {
    makeDirs(downloads);
    makeDirs(library);
    makeDirs(importDir);
    writeOfflineBeetsConfig(tmp / "beets");
    const char* path = std::getenv("PATH");
    // The short intervals keep the tests quick. The source tree's tools come first in PATH, so
    // they are found before installed programs of the same name.
    env = {{"IMPORT_DIR", importDir},
           {"LIBRARY_DIR", library},
           {"BEETSDIR", tmp / "beets"},
           {"MUSICBRAINZ_URL", web.url()},
           {"COVERART_URL", web.url()},
           {"LRCLIB_URL", web.url()},
           {"SLSKD_URL", slskd.url()},
           {"SLSKD_DOWNLOAD_DIR", downloads},
           {"STATE_DIR", stateDir},
           {"TARNWICK_MUSICBRAINZ_PAGE_MS", "10"},
           {"TARNWICK_SEARCH_POLL_MS", "5"},
           {"TARNWICK_MONITOR_PASS_MS", "100"},
           {"PATH", sourceDir() + "/tools:" + (path ? path : "/usr/bin:/bin")}};
  }
  // Names the log of the latest start, since start() counts up before asking: log1.txt, then
  // log2.txt after a restart. Read a run's log before starting the next one.
  std::string errFile() const { return tmp / ("log" + std::to_string(starts) + ".txt"); }
  std::unique_ptr<ServiceProcess> start() {
    starts++;
    return std::make_unique<ServiceProcess>(env, tmp / "console.txt", errFile());
  }
};

TEST(StateService, AKilledServiceComesBackWithItsJobsDownloadsAndReport) {
  // The port is fixed, so another listener would answer in the service's place.
  ASSERT_FALSE(serviceClient().Get("/")) << "something already listens on port 8080";
  stateService s;
  // Long enough that the search left in progress does not time out before the kill.
  s.env["TARNWICK_SEARCH_DEADLINE_MS"] = "60000";
  s.slskd.setDownloadDir(s.downloads);
  const std::string share = s.tmp / "share";
  s.slskd.setSearch(
      "Band Done Album", {"Completed, Succeeded"},
      ojson::array({sharedAlbum(s.slskd, share, "peer0", "Music\\Band\\Done Album", 2, "Band",
                                "Done Album")})
          .dump());
  s.slskd.setSearch("Band Failing", {"Completed, Succeeded"}, "[]");
  s.slskd.setSearch(
      "Band Waiting One", {"Completed, Succeeded"},
      ojson::array({sharedAlbum(s.slskd, share, "peer1", "Music\\Band\\Waiting One", 2, "Band",
                                "Waiting One")})
          .dump());
  // This peer only lists a file, with no contents shared, and its transfer is never completed, so
  // the job stays pending to the end of the test.
  s.slskd.setSearch("Band Waiting Two", {"Completed, Succeeded"},
                    ojson::array({peerWithFolder("peer2", "Share\\Waiting Two", 1)}).dump());
  s.slskd.setSearch("Band Searching", {"InProgress"}, "[]");  // searches until the kill
  makeAudio(s.importDir + "/Batch Album/01 One.flac", Audio::Flac16_44,
            {{"artist", "Band"}, {"album", "Batch Album"}, {"date", "2023"}, {"title", "One"}});

  auto service = s.start();
  ASSERT_TRUE(service->waitUntilServing(std::chrono::seconds(15))) << readFile(s.errFile());
  // The Import tab's report.
  ASSERT_TRUE(serviceClient().Post("/run"));
  // Waits for the run to end as well as for its report, because the page is later compared as a
  // whole.
  ASSERT_TRUE(waitFor([] { return getPage().find("Last Run") != std::string::npos &&
                                  getPage().find("Importer Running") == std::string::npos; },
                      60));
  // A job that succeeded, one that failed, two waiting for their downloads, one searching.
  startFetch("rel-done", "Band", "Done Album");
  waitForJob("rel-done", [](const ojson& j) {
    return logHas(j, "Download queued — waiting for completion before import");
  });
  arrive(s.slskd, "peer0");
  EXPECT_EQ(waitForJob("rel-done", [](const ojson& j) { return j["done"] == true; })["success"],
            true);
  startFetch("rel-fail", "Band", "Failing");
  startFetch("rel-one", "Band", "Waiting One");
  startFetch("rel-two", "Band", "Waiting Two");
  // Started last, so it must head the newest-first list after the restart.
  startFetch("rel-search", "Band", "Searching");
  waitForJob("rel-fail", [](const ojson& j) { return j["done"] == true; });
  for (const char* id : {"rel-one", "rel-two"})
    waitForJob(id, [](const ojson& j) {
      return logHas(j, "Download queued — waiting for completion before import");
    });
  waitForJob("rel-search", [](const ojson& j) { return logHas(j, "Polling for results…"); });

  // The searching job is left out: it is the one whose status has to change over the restart.
  const std::vector<std::string> ids{"rel-done", "rel-fail", "rel-one", "rel-two"};
  std::map<std::string, std::string> before;
  for (const auto& id : ids) before[id] = getJson("/discover/fetch/status?id=" + id).dump();
  ojson listBefore = getJson("/discover/fetch/list");
  const std::string pageBefore = getPage();

  // SIGKILL cannot be caught, so nothing is saved on the way out and whatever comes back was
  // written before.
  int status = service->end(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Checked before the restart, while the file is still as the kill left it.
  EXPECT_EQ(query(s.db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

  service = s.start();
  ASSERT_TRUE(service->waitUntilServing(std::chrono::seconds(15))) << readFile(s.errFile());
  for (const auto& id : ids)
    EXPECT_EQ(getJson("/discover/fetch/status?id=" + id).dump(), before[id]) << id;
  EXPECT_EQ(getPage(), pageBefore);
  // The search cut short by the kill ended failed, saying so once.
  ojson searching = getJson("/discover/fetch/status?id=rel-search");
  EXPECT_EQ(searching["done"], true);
  EXPECT_EQ(searching["error"], "interrupted by a restart: fetch again");
  EXPECT_EQ(searching["log"].back(), "interrupted by a restart: fetch again");
  ojson listAfter = getJson("/discover/fetch/list");
  // Turns the old list into the expected one: the interrupted job going from running to done is
  // the only difference allowed.
  for (auto& item : listBefore)
    if (item["id"] == "rel-search") item["done"] = true;
  EXPECT_EQ(listAfter.dump(), listBefore.dump());
  EXPECT_EQ(listAfter[0]["id"], "rel-search");  // newest first

  // The downloads go on: their files arrive and are imported into the jobs that queued them.
  arrive(s.slskd, "peer1");
  ojson one = waitForJob("rel-one", [](const ojson& j) { return j["done"] == true; });
  EXPECT_EQ(one["success"], true) << one.dump(1);
  EXPECT_TRUE(logHas(one, "Download queued — waiting for completion before import"));
  EXPECT_TRUE(logHas(one, "[import] Import complete")) << one.dump(1);
  // The library also holds the other imported albums, so only this album's two tracks are counted.
  int placed = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(s.library))
    placed += f.path().string().find("Waiting One") != std::string::npos &&
              f.path().extension() == ".flac";
  EXPECT_EQ(placed, 2);
  // Finishing one download must not end the other one still pending.
  EXPECT_EQ(getJson("/discover/fetch/status?id=rel-two")["done"], false);

  const std::string log = readFile(s.errFile());
  // The five jobs are the four in `ids` and the search; the two pending downloads belong to
  // rel-one and rel-two.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(" \\[state\\] restored 5 jobs and 2 pending downloads from " + s.db + "\n")))
      << log;
}

// The service was killed while it imported a download: the files it had moved into the
// download's staging folder are all that is left of it. After the restart the import goes on from
// there, the download folder's own files untouched.
TEST(StateService, AnImportCutShortGoesOnFromItsStagedFiles) {
  ASSERT_FALSE(serviceClient().Get("/")) << "something already listens on port 8080";
  stateService s;
  s.slskd.setDownloadDir(s.downloads);
  s.slskd.setSearch(
      "Band Cut Short", {"Completed, Succeeded"},
      ojson::array({sharedAlbum(s.slskd, s.tmp / "share", "peer1", "Music\\Band\\Cut Short", 2,
                                "Band", "Cut Short")})
          .dump());
  auto service = s.start();
  ASSERT_TRUE(service->waitUntilServing(std::chrono::seconds(15))) << readFile(s.errFile());
  startFetch("rel-cut", "Band", "Cut Short");
  waitForJob("rel-cut", [](const ojson& j) {
    return logHas(j, "Download queued — waiting for completion before import");
  });
  // Killed before the files arrive, so this run cannot import them and the half-done import can be
  // laid out by hand.
  ASSERT_TRUE(WIFSIGNALED(service->end(SIGKILL)));

  // As the import left it: the files in the staging folder, another download's file beside.
  arrive(s.slskd, "peer1");
  // The path has to match the one the service works out for this download, or it finds nothing to
  // resume. The peer's folder is given here with forward slashes.
  const std::string staged = s.downloads + "/.tarnwick-staging/" +
                             stagingLevel("rel-cut", "peer1", "Music/Band/Cut Short") +
                             "/Cut Short";
  makeDirs(staged);
  // Moved, not copied, so the download folder keeps neither track and the import can succeed only
  // from the staged ones.
  for (const char* name : {"01 - Track.flac", "02 - Track.flac"})
    ASSERT_EQ(::rename((s.downloads + "/Cut Short/" + name).c_str(), (staged + "/" + name).c_str()),
              0);
  writeFile(s.downloads + "/Cut Short/01 - Other.flac", "another download's");

  service = s.start();
  ASSERT_TRUE(service->waitUntilServing(std::chrono::seconds(15))) << readFile(s.errFile());
  ojson job = waitForJob("rel-cut", [](const ojson& j) { return j["done"] == true; });
  EXPECT_EQ(job["success"], true) << job.dump(1);
  EXPECT_TRUE(logHas(job, "Resuming the import cut short by a restart, from " + staged))
      << job.dump(1);
  int placed = 0;
  // This is the only album imported, so a count above two would mean that the other download's
  // file was taken along.
  for (const auto& f : std::filesystem::recursive_directory_iterator(s.library))
    placed += f.path().extension() == ".flac";
  EXPECT_EQ(placed, 2);
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_EQ(readFile(s.downloads + "/Cut Short/01 - Other.flac"), "another download's");
}

TEST(StateService, ADatabaseThatCannotBeOpenedStopsTheStart) {
  ASSERT_FALSE(serviceClient().Get("/")) << "something already listens on port 8080";
  stateService s;
  // An empty file would pass as a new database; a page of one letter lacks SQLite's header and is
  // refused.
  writeFile(s.db, std::string(4096, 'z'));
  auto service = s.start();
  EXPECT_EQ(service->exitStatus(std::chrono::seconds(15)), 2);
  EXPECT_TRUE(std::regex_search(readFile(s.errFile()),
                                std::regex(" state database " + s.db + ": file is not a database\n")))
      << readFile(s.errFile());
}

// Each round kills the service under load, then inspects the file before the next start. The query
// on job_lines looks for gaps: a job with 1200 lines keeps 0 to 99 and 300 to 1199, so it must
// have 100 rows below 100 and 1199 - 300 + 1 = 900 from there up.
TEST(StateService, KillsAtRandomMomentsNeverLeaveTheDatabaseUnreadableOrAJobHalfWritten) {
  ASSERT_FALSE(serviceClient().Get("/")) << "something already listens on port 8080";
  stateService s;
  s.slskd.setDefaultSearch({"InProgress", "Completed, Succeeded"},
                           ojson::array({peerWithFolder("peer", "Music\\Band\\Album", 3)}).dump());
  // The fixed seed repeats the same delays in each run, though what the service is doing at the
  // kill still varies.
  std::mt19937 random(12345);
  // Counts on across the rounds, so ids are not reused: storing a job forgets older ones under the
  // same id.
  int next = 0;
  for (int round = 0; round < 50; round++) {
    auto service = s.start();
    ASSERT_TRUE(service->waitUntilServing(std::chrono::seconds(15)))
        << "round " << round << ": " << readFile(s.errFile());
    // Fetches started one after another, each writing its lines, until the kill.
    std::atomic<bool> stop{false};
    std::thread client([&] {
      while (!stop) {
        std::string id = "kill-" + std::to_string(next++);
        startFetch(id, "Band", "Album " + id);
      }
    });
    // Between 0 and 299 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    // The kill comes before the stop flag, so the client is still posting when it strikes.
    service->end(SIGKILL);
    stop = true;
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the whole test program. The join also makes it sound to read `next`
    // here afterwards.
    client.join();
    ASSERT_EQ(query(s.db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"})
        << "round " << round;
    // SQLite gives one row per broken reference, so no rows means that no line or pending download
    // lost its job.
    ASSERT_EQ(query(s.db, "PRAGMA foreign_key_check"), std::vector<std::string>{})
        << "round " << round;
    // Every job holds whole runs of lines: its first ones from line 0, and its last ones.
    EXPECT_EQ(query(s.db,
                    "SELECT j.id FROM jobs j WHERE "
                    "(SELECT count(*) FROM job_lines WHERE job = j.key AND n < 100) != "
                    "min(100, coalesce((SELECT max(n) + 1 FROM job_lines WHERE job = j.key), 0)) "
                    "OR (SELECT count(*) FROM job_lines WHERE job = j.key AND n >= 100) != "
                    "coalesce((SELECT max(n) - min(n) + 1 FROM job_lines "
                    "WHERE job = j.key AND n >= 100), 0)"),
              std::vector<std::string>{})
        << "round " << round;
  }
  // More than one fetch was tried per round on average.
  EXPECT_GT(next, 50);
  // The last start lists the running jobs and the most recent finished ones.
  auto service = s.start();
  ASSERT_TRUE(service->waitUntilServing(std::chrono::seconds(15)));
  // Counted after the start, which itself ends interrupted searches and so moves jobs from running
  // to done. Running jobs all count, finished ones up to 500: 20 running and 700 finished make
  // 520.
  auto stored = query(s.db,
                      "SELECT (SELECT count(*) FROM jobs WHERE done = 0) + "
                      "min((SELECT count(*) FROM jobs WHERE done = 1), 500)");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(std::to_string(getJson("/discover/fetch/list").size()), stored[0]);
}

}  // namespace
}  // namespace tw
