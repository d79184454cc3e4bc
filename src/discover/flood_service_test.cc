// The service under a flood of fetch requests: 10,000 release fetches with distinct ids from 50
// clients at once, against fake slskd (two searches running at a time, the rest queued, each
// completing after its time-out with no responses) and fake MusicBrainz. The service stays up,
// its threads stay under the caps of its handler pool and lanes, and every job is queued, running
// or finished, until each has run its search and ended.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/fake_musicbrainz.h"
#include "testing/fake_slskd.h"
#include "testing/service_process.h"
#include "testing/testing.h"

namespace tw {
namespace {

using namespace tw::testing;
using steady = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr int kPerClient = 200;
constexpr int kJobs = kClients * kPerClient;
// Handler threads (256), the fetch (8), import (2), batch (1) and monitor (1) lanes, the monitor's
// transfers requests (8), and the serving, main and set-up check threads with room for a few more.
constexpr long kThreadCap = 256 + 8 + 2 + 1 + 1 + 8 + 8;

std::string jobId(int n) { return fmt::format("flood-{:05}", n); }
std::string albumOf(int n) { return fmt::format("Album {}", n); }

// The service: our child process running the service binary.
pid_t servicePid() {
  const std::string binary = serviceBinary();
  DIR* proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    char exe[4096] = {};
    ssize_t n = readlink(fmt::format("/proc/{}/exe", pid).c_str(), exe, sizeof exe - 1);
    if (ppid == getpid() && n > 0 && std::string(exe, n) == binary) found = static_cast<pid_t>(pid);
  }
  closedir(proc);
  return found;
}

// The "Threads:" line of /proc/PID/status; -1 once the process is gone.
long threadsOf(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

ojson getJson(httplib::Client& client, const std::string& target) {
  auto res = client.Get(target);
  if (!res || res->status != 200) return "no answer";
  return ojson::parse(res->body, nullptr, false);
}

// Queued (waiting for a slot), running (its search begun) or finished; anything else is a job
// that no task will ever end.
std::string stateOf(const ojson& job) {
  if (!job.is_object() || !job.contains("done")) return "not found";
  if (job["done"] == true) return job["success"] == false ? "finished" : "finished with success";
  const ojson& log = job["log"];
  if (!log.is_array() || log.empty()) return "no task";
  for (const auto& line : log)
    if (line.is_string() && line.get<std::string>().rfind("Starting fetch for: ", 0) == 0)
      return "running";
  return log[0] == "Waiting for a free slot…" ? "queued" : "no task";
}

TEST(FloodService, TenThousandFetchesFromFiftyClients) {
  ASSERT_FALSE(serviceClient().Get("/")) << "something already listens on port 8080";
  TempDir tmp;
  for (const char* dir : {"import", "library", "downloads", "beets"}) makeDirs(tmp / dir);
  FakeMusicBrainz web(FakeMusicBrainz::always(200, R"({"releases":[]})"));
  FakeSlskd slskd;
  // Every search runs by the daemon's clock, here 5,000 times fast: with no responses it
  // completes its 15 s time-out (3 ms) after it started running.
  slskd.setSpeed(5000);
  for (int n = 0; n < kJobs; n++) slskd.setTimedSearch("Flood Artist " + albumOf(n), {});
  const char* path = std::getenv("PATH");
  const std::string errFile = tmp / "log.txt";
  ServiceProcess service({{"IMPORT_DIR", tmp / "import"},
                          {"LIBRARY_DIR", tmp / "library"},
                          {"BEETSDIR", tmp / "beets"},
                          {"MUSICBRAINZ_URL", web.url()},
                          {"COVERART_URL", web.url()},
                          {"LRCLIB_URL", web.url()},
                          {"SLSKD_URL", slskd.url()},
                          {"SLSKD_DOWNLOAD_DIR", tmp / "downloads"},
                          {"TARNWICK_MUSICBRAINZ_PAGE_MS", "10"},
                          {"TARNWICK_SEARCH_POLL_MS", "5"},
                          {"TARNWICK_SEARCH_DEADLINE_MS", "2000"},
                          {"TARNWICK_MONITOR_PASS_MS", "100"},
                          {"PATH", sourceDir() + "/tools:" + (path ? path : "/usr/bin:/bin")}},
                         tmp / "console.txt", errFile);
  ASSERT_TRUE(service.waitUntilServing(std::chrono::seconds(15))) << readFile(errFile);
  const pid_t pid = servicePid();
  ASSERT_GT(pid, 0);

  // The flood, with the service's threads read every 20 ms while it lasts.
  const auto start = steady::now();
  std::atomic<bool> flooding{true};
  long peakThreads = 0;
  std::thread sampler([&] {
    while (flooding) {
      peakThreads = std::max(peakThreads, threadsOf(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::mutex mu;
  std::map<std::string, int> answers;  // "200" and the like, or the transport error
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      httplib::Client client = serviceClient();
      client.set_keep_alive(true);
      for (int i = 0; i < kPerClient; i++) {
        const int n = c * kPerClient + i;
        auto res = client.Post("/discover/fetch",
                               fmt::format(R"({{"id":"{}","artist":"Flood Artist","album":"{}"}})",
                                           jobId(n), albumOf(n)),
                               "application/json");
        std::string outcome = !res                 ? httplib::to_string(res.error())
                              : res->status != 200 ? std::to_string(res->status)
                              : res->body != fmt::format("{{\"id\":\"{}\"}}\n", jobId(n))
                                  ? "wrong body: " + res->body
                                  : "200";
        std::lock_guard lock(mu);
        answers[outcome]++;
      }
    });
  }
  for (auto& t : clients) t.join();
  const auto flooded = steady::now();
  flooding = false;
  sampler.join();
  const long threadsAfter = threadsOf(pid);

  EXPECT_TRUE(service.alive()) << readFile(errFile);
  EXPECT_EQ(answers, (std::map<std::string, int>{{"200", kJobs}}));
  EXPECT_GT(peakThreads, 0);
  EXPECT_LE(peakThreads, kThreadCap);
  EXPECT_GT(threadsAfter, 0);
  EXPECT_LE(threadsAfter, kThreadCap);

  // Right after the flood every job is queued, running or finished: a sample of ids one by one,
  // and all of them in the list.
  httplib::Client client = serviceClient();
  std::map<std::string, int> sampled;
  for (int n = 0; n < kJobs; n += 97)
    sampled[stateOf(getJson(client, "/discover/fetch/status?id=" + jobId(n)))]++;
  int sampleSize = 0;
  for (const auto& [state, count] : sampled) {
    sampleSize += count;
    EXPECT_TRUE(state == "queued" || state == "running" || state == "finished") << state;
  }
  EXPECT_EQ(sampleSize, (kJobs + 96) / 97);
  ojson list = getJson(client, "/discover/fetch/list");
  ASSERT_TRUE(list.is_array()) << list.dump();
  std::set<std::string> listed;
  for (const auto& item : list) listed.insert(item.value("id", ""));
  EXPECT_EQ(listed.size(), size_t(kJobs));
  EXPECT_EQ(listed.count(jobId(0)) + listed.count(jobId(kJobs - 1)), 2u);

  // Each job then runs its search and ends, failing as a fetch without results does.
  size_t doneCount = 0;
  waitFor(
      [&] {
        ojson now = getJson(client, "/discover/fetch/list");
        if (!now.is_array()) return false;
        doneCount = 0;
        for (const auto& item : now) doneCount += item.value("done", false) ? 1 : 0;
        return doneCount == size_t(kJobs);
      },
      180);
  const auto ended = steady::now();
  EXPECT_EQ(doneCount, size_t(kJobs));
  EXPECT_TRUE(service.alive()) << readFile(errFile);
  const long threadsAtEnd = threadsOf(pid);
  EXPECT_LE(threadsAtEnd, kThreadCap);
  ojson last = getJson(client, "/discover/fetch/status?id=" + jobId(kJobs - 1));
  EXPECT_EQ(last.value("error", ""),
            fmt::format("no audio files found for \"{}\" by Flood Artist", albumOf(kJobs - 1)))
      << last.dump(1);
  EXPECT_EQ(slskd.createdSearches().size(), size_t(kJobs));
  EXPECT_EQ(slskd.deletedSearches().size(), size_t(kJobs));

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::string sample;
  for (const auto& [state, count] : sampled) sample += fmt::format(" {} {}", state, count);
  std::printf(
      "flood: %d requests in %lld ms, all jobs ended %lld ms later; threads: peak %ld during, "
      "%ld after the flood, %ld at the end; sampled after the flood:%s\n",
      kJobs, static_cast<long long>(duration_cast<milliseconds>(flooded - start).count()),
      static_cast<long long>(duration_cast<milliseconds>(ended - flooded).count()), peakThreads,
      threadsAfter, threadsAtEnd, sample.c_str());
}

}  // namespace
}  // namespace tw
