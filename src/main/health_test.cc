/*
 * Tests the set-up checks from the local look at PATH and the environment, through the single
 * request to slskd, up to the start-up run and the GET /health answer that combine them.
 * Surroundings come from stub scripts, scoped environment variables and a fake slskd. The slskd
 * answer is shared by the whole process, so tests that read it through setupChecks() call
 * startSetupChecks() first and then wait for the background task.
 */
#include "main/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/capture_log.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::ElementsAre;
using testing::FakeSlskd;
using testing::ScopedEnv;
using ::testing::StartsWith;

// A PATH holding only the named tools, each a script that does nothing.
struct ToolsOnly {
  testing::TempDir dir;
  // Held by pointer because PATH can be set only once the constructor has filled `dir`. Declared
  // after `dir`, it is destroyed before it.
  std::unique_ptr<ScopedEnv> path;
  explicit ToolsOnly(std::initializer_list<const char*> tools) {
    for (const char* t : tools) testing::writeFile(dir / t, "#!/bin/sh\n", 0755);
    path = std::make_unique<ScopedEnv>("PATH", dir.path());
  }
};

std::string describe(const setupCheck& c) { return c.name + " " + c.state; }

std::vector<std::string> states(const std::vector<setupCheck>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(describe(c));
  return out;
}

TEST(LocalSetupChecks, EachToolAndVariableIsOneCheckWithWhatToDo) {
  ToolsOnly tools{"ffprobe", "rsgain", "curl"};
  // Not executable: not a tool on PATH.
  testing::writeFile(tools.dir / "beet", "#!/bin/sh\n", 0644);
  ScopedEnv import("IMPORT_DIR", "/music/in");
  // No value and the empty string given to SLSKD_DOWNLOAD_DIR below both count as unset, since the
  // check only asks whether env() is empty.
  ScopedEnv library("LIBRARY_DIR");
  ScopedEnv url("SLSKD_URL", "///");
  ScopedEnv downloads("SLSKD_DOWNLOAD_DIR", "");
  auto checks = localSetupChecks();
  EXPECT_THAT(states(checks),
              ElementsAre("ffprobe ok", "metaflac missing", "rsgain ok", "beet missing", "curl ok",
                          "IMPORT_DIR ok", "LIBRARY_DIR unset", "SLSKD_URL unset",
                          "SLSKD_DOWNLOAD_DIR unset"));
  // Indexes follow the fixed order of localSetupChecks(): 0 to 4 are the tools, 5 IMPORT_DIR, 6
  // LIBRARY_DIR, 7 SLSKD_URL and 8 SLSKD_DOWNLOAD_DIR.
  EXPECT_EQ(checks[1].problem, "metaflac is not on PATH");
  EXPECT_EQ(checks[1].fix, "install flac, which provides metaflac");
  EXPECT_EQ(checks[6].problem, "LIBRARY_DIR is not set");
  EXPECT_EQ(checks[7].fix, "set SLSKD_URL to slskd's address, such as http://localhost:5030");
  EXPECT_EQ(checks[0].problem, "");
  EXPECT_EQ(checks[0].fix, "");
  // The Import tab shows its own pieces; the Discover tab what a download's import needs too.
  EXPECT_THAT(checks[0].tabs, ElementsAre("import", "discover"));
  EXPECT_THAT(checks[5].tabs, ElementsAre("import"));
  EXPECT_THAT(checks[6].tabs, ElementsAre("import", "discover"));
  EXPECT_THAT(checks[8].tabs, ElementsAre("discover"));
}

struct SlskdCheckTest : ::testing::Test {
  FakeSlskd fake;
  // Needs `fake` declared before it, as its address is read here. The added slash must not reach
  // the request, whose target is expected to start with a single one.
  ScopedEnv url{"SLSKD_URL", fake.url() + "/"};
  ScopedEnv key{"SLSKD_API_KEY", "health-key-0123456789"};
};

TEST_F(SlskdCheckTest, OneAuthenticatedRequestSaysWhetherTheDaemonTakesTheKey) {
  fake.requireApiKey("health-key-0123456789");
  setupCheck c = checkSlskd();
  EXPECT_EQ(describe(c), "slskd ok");
  EXPECT_EQ(c.problem, "");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v0/application");
  EXPECT_EQ(reqs[0].headers.find("X-API-Key")->second, "health-key-0123456789");
}

TEST_F(SlskdCheckTest, RefusalsAndOtherAnswers) {
  struct {
    int status;
    const char* body;
    const char* state;
    const char* problem;
  } cases[] = {
      {401, "", "refused", "slskd refused the API key (401): check SLSKD_API_KEY"},
      {403, "", "refused", "slskd refused the API key (403): check SLSKD_API_KEY"},
      {404, "", "failed", "slskd answered GET /api/v0/application (404): "},
      {500, "\"boom\"\n", "failed", "slskd answered GET /api/v0/application (500): \"boom\""},
  };
  // The body is quoted only for "failed": the 500 case loses its final newline, and the 404 case
  // with an empty body leaves the text ending in "(404): ".
  for (const auto& c : cases) {
    fake.fail(FakeSlskd::Route::Application, c.status, c.body);
    setupCheck got = checkSlskd();
    EXPECT_EQ(got.state, c.state) << c.status;
    EXPECT_EQ(got.problem, c.problem) << c.status;
    EXPECT_FALSE(got.fix.empty()) << c.status;
  }
  fake.clearFailures();
  // With the forced status gone, the 401 now comes from the key itself: the fixture sends a
  // different one from the key required here.
  fake.requireApiKey("another-key-0123456789");
  EXPECT_EQ(checkSlskd().problem, "slskd refused the API key (401): check SLSKD_API_KEY");
}

TEST(SlskdCheck, NoAddressIsNotAskedAndADeadOneCannotBeReached) {
  {
    ScopedEnv url("SLSKD_URL");
    EXPECT_EQ(describe(checkSlskd()), "slskd skipped");
  }
  // The connection is refused, so there is no status to judge and the result is "unreachable"
  // rather than "failed".
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  ScopedEnv url("SLSKD_URL", dead);
  setupCheck c = checkSlskd();
  EXPECT_EQ(c.state, "unreachable");
  EXPECT_EQ(c.problem, "cannot reach slskd at " + dead + ": GET " + dead +
                           "/api/v0/application: connection refused");
  EXPECT_EQ(c.fix, "start slskd, or set SLSKD_URL to the address it listens on");
}

TEST(StartSetupChecks, LogsOneLinePerMissingPieceAndTheDaemonsAnswerLater) {
  ToolsOnly tools{"ffprobe", "metaflac", "rsgain", "beet"};
  ScopedEnv import("IMPORT_DIR");
  ScopedEnv library("LIBRARY_DIR", "/music/library");
  ScopedEnv downloads("SLSKD_DOWNLOAD_DIR", "/downloads");
  FakeSlskd fake;
  fake.requireApiKey("the-right-key-0123456789");
  ScopedEnv url("SLSKD_URL", fake.url());
  ScopedEnv key("SLSKD_API_KEY", "a-wrong-key-0123456789");
  // The delay keeps the request open long enough for the "checking" assertion below to see it
  // pending.
  fake.slowDown(FakeSlskd::Route::Application, Millis(300));

  testing::CaptureLog log;
  startSetupChecks();
  // Start-up is not held up by the daemon: its check is still out.
  EXPECT_EQ(setupChecks().back().state, "checking");
  ASSERT_TRUE(testing::eventually([] { return setupChecks().back().state != "checking"; }));
  EXPECT_EQ(describe(setupChecks().back()), "slskd refused");
  // The task stores its result before logging it, so the new state can be visible while its line
  // is still to come; hence a second wait.
  ASSERT_TRUE(testing::eventually([&] { return log.lines().size() >= 3; }));
  // The order is fixed: local problems are logged inside startSetupChecks() before the background
  // task is started.
  EXPECT_THAT(log.lines(),
              ElementsAre("[setup] curl is not on PATH; install curl",
                          "[setup] IMPORT_DIR is not set; set IMPORT_DIR to the folder where new "
                          "albums arrive",
                          "[setup] slskd refused the API key (401): check SLSKD_API_KEY; set "
                          "SLSKD_API_KEY to an API key of slskd's configuration"));
}

TEST(HandleHealth, AnswersEveryCheckAsJsonToGetOnly) {
  ToolsOnly tools{"ffprobe", "metaflac", "rsgain", "beet", "curl"};
  ScopedEnv import("IMPORT_DIR", "/in");
  ScopedEnv library("LIBRARY_DIR", "/lib");
  ScopedEnv url("SLSKD_URL");
  ScopedEnv downloads("SLSKD_DOWNLOAD_DIR", "/dl");
  // Replaces whatever slskd answer an earlier test in this process left; without an address the
  // new one becomes "skipped" and no request is sent.
  startSetupChecks();
  ASSERT_TRUE(testing::eventually([] { return setupChecks().back().state == "skipped"; }));

  httpRequest req;
  req.method = "GET";
  req.setTarget("/health");
  httpResponse res;
  handleHealth(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  auto body = ojson::parse(res.body);
  // Two entries are not ok: SLSKD_URL is unset, and "skipped" counts against the total as well.
  EXPECT_EQ(body["ok"], false);
  ASSERT_EQ(body["checks"].size(), 10u);
  EXPECT_EQ(
      body["checks"][0].dump(),
      R"({"name":"ffprobe","state":"ok","problem":"","fix":"","tabs":["import","discover"]})");
  EXPECT_EQ(body["checks"][7].dump(),
            R"({"name":"SLSKD_URL","state":"unset","problem":"SLSKD_URL is not set",)"
            R"("fix":"set SLSKD_URL to slskd's address, such as http://localhost:5030",)"
            R"("tabs":["discover"]})");
  EXPECT_EQ(body["checks"][9]["state"], "skipped");

  // Methods are compared exactly, so lower-case "get" is refused too. HEAD is missing here because
  // the handler accepts it.
  for (const char* method : {"POST", "PUT", "DELETE", "get"}) {
    httpResponse refused;
    req.method = method;
    handleHealth(req, refused);
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, "GET only\n") << method;
  }
}

TEST(SetupChecksJson, OkOnlyWhenEveryCheckIs) {
  std::vector<setupCheck> checks{{"curl", "ok", "", "", {"import"}}};
  EXPECT_EQ(setupChecksJson(checks)["ok"], true);
  // One pending check is enough to turn the whole answer false, as only the state "ok" passes.
  checks.push_back({"slskd", "checking", "", "", {"discover"}});
  EXPECT_EQ(setupChecksJson(checks)["ok"], false);
}

}  // namespace
}  // namespace tw
