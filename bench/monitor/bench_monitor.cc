// What one pass of the download monitor costs beyond the requests it has to make.
//
//   build/bench/monitor/bench_monitor [DOWNLOADS=1000] [PEERS=100] [ROUNDS=5]
//
// The downloads are spread evenly over the peers, 12 files each, against the fake slskd on
// 127.0.0.1; every peer lists its directories with some files still in progress, so each pass
// reads and matches everything and starts no import. The baseline is the same transfers requests
// (one per peer) sent one after another by a plain loop through the same HTTP client, with the
// answers left undecoded. Prints the requests a pass made and, for both sides, the median wall
// time and the CPU time of the calling thread. The service log goes to /dev/null.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/text.h"
#include "monitor/monitor.h"
#include "report.h"
#include "testing/fake_slskd.h"
#include "testing/testing.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct timing {
  double wallMs = 0, cpuMs = 0;
};

template <class F>
timing measure(F f) {
  double c0 = threadCpuMs();
  auto t0 = Clock::now();
  f();
  auto t1 = Clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), threadCpuMs() - c0};
}

timing median(std::vector<timing> v) {
  auto mid = [&](auto key) {
    std::vector<double> x;
    for (const auto& t : v) x.push_back(key(t));
    std::sort(x.begin(), x.end());
    return x[x.size() / 2];
  };
  return {mid([](const timing& t) { return t.wallMs; }),
          mid([](const timing& t) { return t.cpuMs; })};
}

}  // namespace

int main(int argc, char** argv) {
  const int downloads = argc > 1 ? std::atoi(argv[1]) : bench::shortRun() ? 200 : 1000;
  const int peers = argc > 2 ? std::atoi(argv[2]) : bench::shortRun() ? 20 : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : bench::rounds(5, 3);
  constexpr int kFiles = 12;

  tw::testing::FakeSlskd fake;
  tw::testing::ScopedEnv url("SLSKD_URL", fake.url());
  tw::testing::ScopedEnv key("SLSKD_API_KEY");

  // The log of the pass goes nowhere: writing it is part of the pass, keeping it is not.
  int savedErr = ::dup(STDERR_FILENO);
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDERR_FILENO);

  std::vector<std::vector<tw::testing::FakeTransfer>> transfers(peers);
  for (int d = 0; d < downloads; d++) {
    const int peer = d % peers;
    const std::string user = fmt::format("peer {:03d}", peer);
    const std::string remote = fmt::format("@@share{}\\Music\\Artist {}\\Album {:04d}", peer, d, d);
    tw::albumFolder folder{user, tw::fileDir(remote + "\\x"), {}, 5};
    for (int f = 1; f <= kFiles; f++) {
      tw::slskdFile file;
      file.Filename = fmt::format("{}\\{:02d} - Track {}.flac", remote, f, f);
      file.Size = 30000000 + f;
      folder.Files.push_back(file);
      transfers[peer].push_back(
          {file.Filename, file.Size, f == kFiles ? "InProgress" : "Completed, Succeeded", ""});
    }
    tw::registerDownload(fmt::format("mbid-{:04d}", d), fmt::format("Artist {}", d),
                         fmt::format("Album {:04d}", d), folder, nullptr);
  }
  std::vector<std::string> urls;
  for (int p = 0; p < peers; p++) {
    const std::string user = fmt::format("peer {:03d}", p);
    fake.setTransfers(user, transfers[p]);
    urls.push_back(fake.url() + "/api/v0/transfers/downloads/" + tw::urlEncodePath(user));
  }

  std::vector<timing> passes, loops;
  size_t requestsPerPass = 0;
  size_t failures = 0;
  for (int r = 0; r < rounds; r++) {
    size_t before = fake.requests(tw::testing::FakeSlskd::Route::GetTransfers).size();
    passes.push_back(measure([] { tw::checkPendingDownloads(); }));
    requestsPerPass = fake.requests(tw::testing::FakeSlskd::Route::GetTransfers).size() - before;
    loops.push_back(measure([&] {
      for (const auto& u : urls) {
        auto resp = tw::httpGet(u);
        if (!resp || resp->status != 200) failures++;
      }
    }));
  }
  ::dup2(savedErr, STDERR_FILENO);
  ::close(devNull);
  ::close(savedErr);

  const size_t stillPending = tw::snapshotPendingDownloads().size();
  timing pass = median(passes), loop = median(loops);
  fmt::print("{} pending downloads of {} files over {} peers, {} rounds; {} still pending{}\n",
             downloads, kFiles, peers, rounds, stillPending,
             failures ? fmt::format(", {} baseline requests failed", failures) : "");
  fmt::print("one pass:             {:4} requests, {:8.1f} ms wall, {:8.1f} ms CPU\n",
             requestsPerPass, pass.wallMs, pass.cpuMs);
  fmt::print("plain loop:           {:4} requests, {:8.1f} ms wall, {:8.1f} ms CPU\n", urls.size(),
             loop.wallMs, loop.cpuMs);
  fmt::print("pass/loop:            {:8.2f} of the wall time, {:.2f} of the CPU time\n",
             pass.wallMs / loop.wallMs, pass.cpuMs / loop.cpuMs);
  std::vector<double> passWall, loopWall;
  for (const auto& t : passes) passWall.push_back(t.wallMs);
  for (const auto& t : loops) loopWall.push_back(t.wallMs);
  bench::row(fmt::format("download monitor pass, {} downloads of {} peers", downloads, peers), "ms",
             passWall, "the same requests in a plain loop", loopWall);
  return 0;
}
