// The home page under load, against nginx serving the same bytes as a file, and the service's
// memory: idle after start, per request in flight while 200 clients poll the page, what it keeps
// once they have stopped, and its anonymous memory 30 s after the loads.
//
//   build/bench/page/bench_page [ALBUMS=120]
//
// Starts build/tarnwick on an import folder of ALBUMS albums (two tracks each) with instant fake
// tools and a fake LRCLIB, runs one import so that the page shows its report, then loads the
// page with wrk (1 and 64 connections, rounds interleaved with nginx, which gets as many worker
// processes as the service has threads serving connections). The service's port
// is fixed, so when allowed (as root) the bench first moves into a network namespace of its own;
// otherwise port 8080 must be free.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "http/http.h"
#include "report.h"
#include "service.h"
#include "testing/testing.h"
#include "wrk.h"

namespace {

using namespace tw::testing;
using Clock = std::chrono::steady_clock;
const std::string kService = "http://127.0.0.1:8080";

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_page: {}\n", what);
  std::exit(1);
}

// The fake tools answer at once; every album gets its own library folder from its folder name.
void installTools(FakeBin& bin) {
  bin.script("ffprobe",
             "for last; do :; done\n"
             "d=${last%/*}; album=${d##*/}\n"
             "case \"$*\" in\n"
             "*-show_format*) printf '{\"format\":{\"tags\":{\"artist\":\"Bench Artist\","
             "\"album\":\"%s\",\"title\":\"Song\",\"date\":\"2024-05-17\"}}}\\n' \"$album\";;\n"
             "*-show_streams*) echo '{\"streams\":[{\"codec_name\":\"flac\","
             "\"sample_rate\":\"44100\",\"bits_per_raw_sample\":\"16\"}]}';;\n"
             "*) echo 180.000000;;\n"
             "esac");
  for (const char* name : {"metaflac", "rsgain", "beet"}) bin.script(name, "exit 0");
}

void makeAlbums(const std::string& importDir, int albums) {
  for (int a = 0; a < albums; a++) {
    std::string folder = fmt::format("{}/Album {:03d}", importDir, a);
    writeFile(folder + "/01 Song.flac", "fLaC not really audio");
    writeFile(folder + "/02 Song.flac", "fLaC not really audio");
    writeFile(folder + "/cover.jpg", "\xFF\xD8\xFF\xE0 tiny");
  }
}

std::string getPage() {
  auto resp = tw::httpGet(kService + "/");
  return resp && resp->status == 200 ? resp->body : std::string();
}

std::string breakdown(pid_t pid) {
  bench::memoryMap m = bench::residentMemory(pid);
  return fmt::format(
      "files {:.1f}, heap {:.1f}, arenas {:.1f}, thread stacks {:.1f}, other {:.1f} MB",
      m.files / 1024.0, m.heap / 1024.0, m.arenas / 1024.0, m.stacks / 1024.0, m.other / 1024.0);
}

// The service's resident memory, sampled until `done`, at its highest.
long peakRssWhile(pid_t pid, const std::atomic<bool>& done) {
  long peak = 0;
  while (!done) {
    peak = std::max(peak, bench::procKiB(pid, "status", "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::shortRun();
  const int albums = argc > 1 ? std::atoi(argv[1]) : quick ? 30 : 120;
  const int rounds = bench::rounds(3, 2);
  const int seconds = quick ? 1 : 5;
  const int pollSeconds = quick ? 3 : 20;
  if (albums <= 0) die("usage: bench_page [ALBUMS]");
  bool own = bench::ownNetwork();
  fmt::print("network: {}\n",
             own ? "a namespace of its own" : "the host's (port 8080 must be free)");
  tw::raiseFileLimit();

  TempDir work;
  makeAlbums(work / "import", albums);
  makeDirs(work / "library");
  FakeBin bin;
  installTools(bin);
  FakeServer lrclib;
  lrclib.server().Get("/api/get", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"syncedLyrics":"[00:01.00] la\n","plainLyrics":"la"})", "application/json");
  });
  lrclib.start();
  ScopedEnv lrclibEnv("LRCLIB_URL", lrclib.url());
  ScopedEnv importEnv("IMPORT_DIR", work / "import");
  ScopedEnv libraryEnv("LIBRARY_DIR", work / "library");
  ScopedEnv noCopy("COPYMODE");

  pid_t pid = bench::startService(TARNWICK_SERVICE);
  if (pid < 0) die("cannot start " TARNWICK_SERVICE);
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  };
  for (int i = 0; i < 100 && getPage().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (getPage().empty()) {
    stop();
    die("the service did not answer on port 8080");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idleKiB = bench::procKiB(pid, "status", "VmRSS");
  const long idleAnonKiB = bench::procKiB(pid, "smaps_rollup", "Anonymous");
  fmt::print(
      "idle after start: RSS {:.1f} MB: {:.1f} MB anonymous, {:.1f} MB of files mapped "
      "({:.1f} MB shared with other processes); proportional share {:.1f} MB\n",
      idleKiB / 1024.0, bench::procKiB(pid, "smaps_rollup", "Anonymous") / 1024.0,
      (idleKiB - bench::procKiB(pid, "smaps_rollup", "Anonymous")) / 1024.0,
      bench::procKiB(pid, "smaps_rollup", "Shared_Clean") / 1024.0,
      bench::procKiB(pid, "smaps_rollup", "Pss") / 1024.0);
  fmt::print("  by region: {}\n", breakdown(pid));

  // One import, so that the page shows its report (the client follows the redirect to "/").
  if (auto resp = tw::httpDo({"POST", kService + "/run", {}, ""}); !resp || resp->status != 200) {
    stop();
    die("POST /run failed");
  }
  std::string page;
  for (auto until = Clock::now() + std::chrono::minutes(10); Clock::now() < until;) {
    page = getPage();
    if (page.find("Last Run") != std::string::npos &&
        page.find("Importer Running") == std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (page.find("Last Run") == std::string::npos) {
    stop();
    die("the import did not finish");
  }
  tw::httpCloseIdleConnections();

  // The baseline: nginx serving the same bytes as a file, with as many worker processes as the
  // service has threads serving connections.
  const int serving = static_cast<int>(tw::httpServer::servingThreads());
  bench::nginx baseline(page, "text/html; charset=utf-8", serving);
  const std::string staticUrl = baseline.url();

  std::vector<double> rate1, rate1Base, rate64, rate64Base, p99, p99Base;
  for (int r = 0; r < rounds; r++) {
    for (int connections : {1, 64}) {
      bench::load ours, base;
      if (r % 2 == 0) {
        ours = bench::runWrk(kService + "/", connections, seconds);
        base = bench::runWrk(staticUrl, connections, seconds);
      } else {
        base = bench::runWrk(staticUrl, connections, seconds);
        ours = bench::runWrk(kService + "/", connections, seconds);
      }
      (connections == 1 ? rate1 : rate64).push_back(ours.requestsPerSecond);
      (connections == 1 ? rate1Base : rate64Base).push_back(base.requestsPerSecond);
      if (connections == 64) p99.push_back(ours.p99Millis), p99Base.push_back(base.p99Millis);
    }
  }

  // 200 clients polling the page: each has at most one request in flight.
  constexpr int kClients = 200;
  const long beforeKiB = bench::procKiB(pid, "status", "VmRSS");
  std::atomic<bool> done{false};
  long peakKiB = 0;
  std::thread sampler([&] { peakKiB = peakRssWhile(pid, done); });
  bench::load polling = bench::runWrk(kService + "/", kClients, pollSeconds);
  done = true;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long afterKiB = bench::procKiB(pid, "status", "VmRSS");
  const std::string afterRegions = breakdown(pid);

  // Memory back after the loads: the anonymous memory once they have ended for a while.
  std::this_thread::sleep_for(std::chrono::seconds(quick ? 3 : 28));
  const long restAnonKiB = bench::procKiB(pid, "smaps_rollup", "Anonymous");
  stop();

  const double pageKB = page.size() / 1024.0;
  const double perRequestKB = (peakKiB - beforeKiB) / static_cast<double>(kClients);
  fmt::print("page: {} albums, {:.0f} KB; {} rounds of {} s each side; nginx with {} workers\n",
             albums, pageKB, rounds, seconds, serving);
  auto median = [](const std::vector<double>& v) { return bench::summarize(v).median; };
  fmt::print("  GET /, 1 connection     {:9.0f} req/s   static {:9.0f} req/s\n", median(rate1),
             median(rate1Base));
  fmt::print(
      "  GET /, 64 connections   {:9.0f} req/s   static {:9.0f} req/s   p99 {:.2f} ms, "
      "static {:.2f} ms\n",
      median(rate64), median(rate64Base), median(p99), median(p99Base));
  fmt::print(
      "  {} clients polling {} s: {:.0f} req/s, RSS {:.1f} MB before, peak {:.1f} MB, "
      "{:.1f} MB two seconds after (idle {:.1f} MB)\n",
      kClients, pollSeconds, polling.requestsPerSecond, beforeKiB / 1024.0, peakKiB / 1024.0,
      afterKiB / 1024.0, idleKiB / 1024.0);
  fmt::print("  after, by region: {}\n", afterRegions);
  fmt::print("  anonymous memory {:.1f} MB idle after start, {:.1f} MB {} s after the loads\n",
             idleAnonKiB / 1024.0, restAnonKiB / 1024.0, quick ? 5 : 30);

  std::string figure = fmt::format("GET / ({} albums, {:.0f} KB)", albums, pageKB);
  const std::string same = fmt::format("nginx, the same bytes, {} workers", serving);
  bench::row(figure + ", 1 connection", "req/s", rate1, same, rate1Base, bench::Better::Higher);
  bench::row(figure + ", 64 connections", "req/s", rate64, same, rate64Base, bench::Better::Higher);
  bench::row(figure + ", 64 connections, p99 latency", "ms", p99, same, p99Base);
  bench::row(fmt::format("memory per request in flight, {} clients polling GET /", kClients), "KB",
             {perRequestKB}, "the page's size", {pageKB});
  bench::row("service RSS after start, idle", "MB", {idleKiB / 1024.0});
  bench::row("service RSS 2 s after the polling ends", "MB", {afterKiB / 1024.0},
             "idle after start", {idleKiB / 1024.0});
  bench::row(fmt::format("service anonymous memory {} s after the loads end", quick ? 5 : 30), "MB",
             {restAnonKiB / 1024.0}, "idle after start", {idleAnonKiB / 1024.0});
  return 0;
}
