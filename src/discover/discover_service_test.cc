// The Discover tab's endpoints end to end: the real service on its port, fake MusicBrainz, slskd,
// LRCLIB and Cover Art Archive on 127.0.0.1, the real tools on generated audio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>

#include "testing/discover_fixture.h"
#include "testing/import_helpers.h"  // filesUnder
#include "testing/service_process.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using namespace tw::testing;

ojson getJson(const std::string& target) {
  auto res = serviceClient().Get(target);
  if (!res || res->status != 200 || res->get_header_value("Content-Type") != "application/json")
    return "no JSON answer";
  return ojson::parse(res->body, nullptr, false);
}

// The job's state once `until` holds for it, within 30 s.
ojson waitForJob(const std::string& id, const std::function<bool(const ojson&)>& until) {
  ojson job;
  waitFor(
      [&] {
        job = getJson("/discover/fetch/status?id=" + id);
        return job.is_object() && until(job);
      },
      30);
  return job;
}

bool logHas(const ojson& job, const std::string& line) {
  if (!job.is_object() || !job.contains("log") || !job.at("log").is_array()) return false;
  for (const auto& l : job.at("log"))
    if (l == line) return true;
  return false;
}

// The services' answers: one release for the search, two release groups for the artist, nothing
// for the import's own lookups (cover art, lyrics).
void answerWeb(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/ws/2/release/" && req.get_param_value("limit") == "20") {
    return res.set_content(
        R"({"created":"2026-12-21T07:25:03.412Z","count":1,"offset":0,"releases":[{"id":"rel-e2e",)"
        R"("score":100,"title":"Test Album","date":"2024-03-01","artist-credit":[{"name":"Test )"
        R"(Artist","joinphrase":" feat. ","artist":{"id":"art-e2e","name":"Test Artist"}},)"
        R"({"name":"Guest","artist":{"id":"g","name":"Guest"}}],"release-group":{"id":"rg",)"
        R"("primary-type":"Album"}}]})",
        "application/json");
  }
  if (req.path == "/ws/2/release/")
    return res.set_content(R"({"releases":[]})", "application/json");
  if (req.path == "/ws/2/release-group") {
    return res.set_content(R"({"release-group-count":2,"release-group-offset":0,"release-groups":[)"
                           R"({"id":"rg-e2e-1","title":"Second Album","primary-type":"Album"},)"
                           R"({"id":"rg-e2e-2","title":"Missing EP","primary-type":"EP"}]})",
                           "application/json");
  }
  res.status = 404;
  res.set_content(R"({"error":"Not Found"})", "application/json");
}

// The variables the service runs with in these tests, waits cut short.
std::map<std::string, std::string> serviceEnv(const TempDir& tmp, const FakeMusicBrainz& web,
                                              const FakeSlskd& slskd) {
  const char* path = std::getenv("PATH");
  return {{"IMPORT_DIR", tmp / "import"},
          {"LIBRARY_DIR", tmp / "library"},
          {"BEETSDIR", tmp / "beets"},
          {"MUSICBRAINZ_URL", web.url()},
          {"COVERART_URL", web.url()},
          {"LRCLIB_URL", web.url()},
          {"SLSKD_URL", slskd.url()},
          {"SLSKD_DOWNLOAD_DIR", tmp / "downloads"},
          {"TARNWICK_MUSICBRAINZ_PAGE_MS", "10"},
          {"TARNWICK_SEARCH_POLL_MS", "10"},
          {"TARNWICK_MONITOR_PASS_MS", "100"},
          {"PATH", sourceDir() + "/tools:" + (path ? path : "/usr/bin:/bin")}};
}

// A peer's folder of `count` real tracks: the search offers them at their real sizes, and the
// daemon writes each into its download folder once its transfer has succeeded.
ojson sharedFolder(FakeSlskd& slskd, const TempDir& tmp, const std::string& user,
                   const std::string& dir, int count) {
  ojson peer = peerWithFolder(user, dir, count);
  for (auto& file : peer["files"]) {
    const std::string filename = file["filename"];
    const std::string title = filename.substr(filename.rfind('\\') + 1);
    const std::string made = tmp / ("share/" + title);
    makeAudio(made, Audio::Flac16_44,
              {{"artist", "Test Artist"},
               {"album", "Test Album"},
               {"date", "2024"},
               {"title", title.substr(5, title.size() - 10)},
               {"track", title.substr(0, 2)}},
              0.5);
    std::string bytes = readFile(made);
    file["size"] = bytes.size();
    slskd.shareFile(user, filename, std::move(bytes));
  }
  return peer;
}

TEST(DiscoverService, SearchFetchStatusListAndTheImportOfTheDownload) {
  ASSERT_FALSE(serviceClient().Get("/")) << "something already listens on port 8080";
  TempDir tmp;
  const std::string downloads = tmp / "downloads";
  const std::string libraryDir = tmp / "library";
  makeDirs(downloads);
  makeDirs(libraryDir);
  FakeMusicBrainz web(answerWeb);
  FakeSlskd slskd;
  slskd.setDownloadDir(downloads);
  ojson peer1 = sharedFolder(slskd, tmp, "peer1", "Music\\Test Artist\\Test Album", 2);
  slskd.setSearch("Test Artist Test Album", {"InProgress", "Completed, Succeeded"},
                  ojson::array({peer1}).dump());
  slskd.setSearch("Test Artist Second Album", {"Completed, Succeeded"},
                  ojson::array({peerWithFolder("peer2", "Share\\Second Album", 3)}).dump());
  writeOfflineBeetsConfig(tmp / "beets");
  const std::string errFile = tmp / "log.txt";
  ServiceProcess service(serviceEnv(tmp, web, slskd), tmp / "console.txt", errFile);
  ASSERT_TRUE(service.waitUntilServing(std::chrono::seconds(15))) << readFile(errFile);

  // No job yet: an empty list, not null.
  auto list = serviceClient().Get("/discover/fetch/list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, "[]\n");

  // The search answers the release with its credits, join phrase included.
  EXPECT_EQ(getJson("/discover/search?q=Test+Album").dump(),
            R"([{"id":"rel-e2e","title":"Test Album","date":"2024-03-01","artist-credit":[)"
            R"({"name":"Test Artist","artist":{"id":"art-e2e","name":"Test Artist"},)"
            R"("joinphrase":" feat. "},{"name":"Guest","artist":{"id":"g","name":"Guest"}}],)"
            R"("release-group":{"primary-type":"Album"}}])");
  auto refused = serviceClient().Get("/discover/fetch");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(refused->body, "POST only\n");
  // Nothing is started for a body above the service's limit.
  auto tooLarge =
      serviceClient().Post("/discover/fetch", std::string(2 << 20, ' '), "application/json");
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->status, 413);

  auto started = serviceClient().Post(
      "/discover/fetch", R"({"id":"rel-e2e","artist":"Test Artist","album":"Test Album"})",
      "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  EXPECT_EQ(started->body, "{\"id\":\"rel-e2e\"}\n");

  // Queued, the job waits for the download.
  ojson job = waitForJob("rel-e2e", [](const ojson& j) {
    return logHas(j, "Download queued — waiting for completion before import");
  });
  EXPECT_EQ(job["done"], false) << job.dump();
  EXPECT_EQ(
      getJson("/discover/fetch/list").dump(),
      R"([{"id":"rel-e2e","title":"Test Artist — Test Album","done":false,"success":false}])");
  ASSERT_EQ(slskd.transfers("peer1").size(), 2u);

  // The files arrive where slskd keeps them; once every transfer is complete the monitor imports.
  slskd.setTransferState("peer1", "Completed, Succeeded");
  job = waitForJob("rel-e2e", [](const ojson& j) { return j["done"] == true; });
  EXPECT_EQ(job["success"], true) << job.dump(1);
  EXPECT_TRUE(logHas(job, "[import] Import complete")) << job.dump(1);
  const std::string album = "Test Artist/[2024] Test Album [FLAC-16bit-44.1kHz]";
  EXPECT_THAT(filesUnder(libraryDir),
              ElementsAre(album + "/01 - Track.flac", album + "/02 - Track.flac"));

  // The artist fetch walks the two release groups; the one found gets a job of its own.
  auto artist = serviceClient().Post(
      "/discover/fetch/artist", R"({"id":"art-e2e","name":"Test Artist"})", "application/json");
  ASSERT_TRUE(artist);
  EXPECT_EQ(artist->body, "{\"id\":\"art-e2e\"}\n");
  job = waitForJob("art-e2e", [](const ojson& j) { return j["done"] == true; });
  EXPECT_EQ(job["success"], true) << job.dump(1);
  EXPECT_EQ(job["log"].back(), "Done — 1/2 queued, 1 failed");
  // A POST on the status is answered like a GET.
  auto posted = serviceClient().Post("/discover/fetch/status?id=rg-e2e-1", "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(ojson::parse(posted->body)["log"][0],
            "Queued 3 files from peer2 — waiting for download");
  std::map<std::string, std::string> titles;
  for (const auto& item : getJson("/discover/fetch/list")) titles[item["id"]] = item["title"];
  EXPECT_EQ(titles,
            (std::map<std::string, std::string>{{"art-e2e", "Test Artist"},
                                                {"rel-e2e", "Test Artist — Test Album"},
                                                {"rg-e2e-1", "Test Artist — Second Album"}}));

  // The service log tells the same story.
  const std::string log = readFile(errFile);
  for (const char* line : {
           R"(\[discover\] search: type=release q="Test Album")",
           R"(\[discover\] release search returned 1 results)",
           R"(\[discover\] starting fetch: "Test Album" by Test Artist \(mbid: rel-e2e\))",
           R"(\[discover\] fetch complete for "Test Album" by Test Artist, registering for import)",
           R"(\[discover\] starting artist fetch: Test Artist \(art-e2e\))",
           R"(\[discover\] artist fetch complete for Test Artist)",
       })
    EXPECT_TRUE(
        std::regex_search(log, std::regex(std::string("\\d\\d:\\d\\d:\\d\\d ") + line + "\n")))
        << line << "\n"
        << log;
}

// The daemon keeps a search's responses only once it has completed, 15 s after the last one came.
// Here the peer answers after 20 s, so the search would complete after the fetch's 30 s deadline
// (the daemon's clock and the service's waits both run 100 times fast): the fetch stops it, reads
// what came, and the album is imported.
TEST(DiscoverService, AFetchWhoseSearchCompletesOnlyAfterTheDeadline) {
  ASSERT_FALSE(serviceClient().Get("/")) << "something already listens on port 8080";
  TempDir tmp;
  const std::string downloads = tmp / "downloads";
  makeDirs(downloads);
  makeDirs(tmp / "library");
  FakeMusicBrainz web(answerWeb);
  FakeSlskd slskd;
  slskd.setSpeed(100);
  slskd.setDownloadDir(downloads);
  slskd.setTimedSearch(
      "Test Artist Test Album",
      {{Millis(20000),
        sharedFolder(slskd, tmp, "peer1", "Music\\Test Artist\\Test Album", 2).dump()}});
  writeOfflineBeetsConfig(tmp / "beets");
  const std::string errFile = tmp / "log.txt";
  auto env = serviceEnv(tmp, web, slskd);
  env["TARNWICK_SEARCH_POLL_MS"] = "20";
  env["TARNWICK_SEARCH_DEADLINE_MS"] = "300";
  ServiceProcess service(env, tmp / "console.txt", errFile);
  ASSERT_TRUE(service.waitUntilServing(std::chrono::seconds(15))) << readFile(errFile);

  auto started = serviceClient().Post(
      "/discover/fetch", R"({"id":"rel-late","artist":"Test Artist","album":"Test Album"})",
      "application/json");
  ASSERT_TRUE(started);
  ojson job = waitForJob("rel-late", [](const ojson& j) {
    return j["done"] == true || logHas(j, "Download queued — waiting for completion before import");
  });
  EXPECT_TRUE(logHas(job, "Search stopped at the deadline; waiting for it to complete"))
      << job.dump(1);
  EXPECT_TRUE(logHas(job, "Search state: Completed, Cancelled")) << job.dump(1);
  EXPECT_TRUE(logHas(job, "Fetched 1 peer responses")) << job.dump(1);
  ASSERT_EQ(slskd.transfers("peer1").size(), 2u) << job.dump(1);
  EXPECT_EQ(slskd.requests(FakeSlskd::Route::StopSearch).size(), 1u);

  slskd.setTransferState("peer1", "Completed, Succeeded");
  job = waitForJob("rel-late", [](const ojson& j) { return j["done"] == true; });
  EXPECT_EQ(job["success"], true) << job.dump(1);
  const std::string album = "Test Artist/[2024] Test Album [FLAC-16bit-44.1kHz]";
  EXPECT_THAT(filesUnder(tmp / "library"),
              ElementsAre(album + "/01 - Track.flac", album + "/02 - Track.flac"));
}

}  // namespace
}  // namespace tw
