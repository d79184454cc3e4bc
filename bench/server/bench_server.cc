// What slow clients cost the service: its resident memory and threads while 2,000 connections
// hold an unfinished request, against the same figures idle, and how long a normal page request
// takes meanwhile.
//
//   cmake --build build --target bench_server
//   build/bench/server/bench_server [CONNECTIONS=2000] [SERVICE=build/tarnwick]
//
// Starts the service with empty import and library folders. The service's port is fixed, so
// when allowed (as root) the bench first moves into a network namespace of its own; otherwise
// port 8080 must be free. Three loads are measured: connections that sent one header line,
// connections that sent nearly the most head a request may have (30 KB) without ending it, and
// 2,048 connections that sent all but the last byte of a 1 MiB body (the most a body may be).
// For the last, the service's memory must stay within the budget of bodies in flight (64 MiB)
// over what the same number of connections costs with one header line, plus a margin, and must
// come back near idle once the service has let the connections go, without another request to
// set it going: the bench fails otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "report.h"
#include "service.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int port = 8080;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_server: {}\n", what);
  std::exit(1);
}

int connectLocal() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// One GET / on a new connection: the time to the whole answer, or a negative time on failure.
double getPage() {
  auto start = Clock::now();
  int fd = connectLocal();
  if (fd < 0) return -1;
  sendAll(fd, "GET / HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n");
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (out.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || out.find("</html>") == std::string::npos)
    return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct sample {
  double rssMB = 0, peakMB = 0;
  int threads = 0, files = 0;
  double medianMs = 0, worstMs = 0;
};

int openFiles(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

sample measure(pid_t pid) {
  sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    auto number = [&] { return std::atof(line.c_str() + line.find(':') + 1); };
    if (line.rfind("VmRSS:", 0) == 0) s.rssMB = number() / 1024;
    if (line.rfind("VmHWM:", 0) == 0) s.peakMB = number() / 1024;
    if (line.rfind("Threads:", 0) == 0) s.threads = static_cast<int>(number());
  }
  s.files = openFiles(pid);
  std::vector<double> times;
  for (int i = 0; i < 21; i++) {
    double t = getPage();
    if (t < 0) die("a normal request was not answered");
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  s.medianMs = times[times.size() / 2];
  s.worstMs = times.back();
  return s;
}

// `n` connections that each sent `part` of a request head and nothing more, once the service
// holds them all.
std::vector<int> hold(pid_t pid, int n, const std::string& part) {
  int before = openFiles(pid);
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = connectLocal();
    if (fd < 0) die("connection " + std::to_string(i) + " failed: " + std::strerror(errno));
    sendAll(fd, part);
    fds.push_back(fd);
  }
  auto until = Clock::now() + std::chrono::seconds(5);
  while (openFiles(pid) < before + n && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fds;
}

double rssMB(pid_t pid) {
  return static_cast<double>(bench::procKiB(pid, "status", "VmRSS")) / 1024;
}

// `n` connections that each sent a request head declaring a body of `body` bytes, and all of the
// body but its last byte, as far as the service takes it within `limit`: sockets that the
// service stops reading are left as they are.
std::vector<int> holdBodies(int n, size_t body, std::chrono::seconds limit) {
  const std::string head = fmt::format(
      "POST /discover/fetch HTTP/1.1\r\nHost: localhost:8080\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      body);
  const std::string bytes(body - 1, ' ');
  std::vector<int> fds;
  std::vector<size_t> sent;
  for (int i = 0; i < n; i++) {
    int fd = connectLocal();
    if (fd < 0) die("connection " + std::to_string(i) + " failed: " + std::strerror(errno));
    sendAll(fd, head);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
    sent.push_back(0);
  }
  auto start = Clock::now();
  auto until = start + limit;
  auto lastProgress = start;
  while (Clock::now() < until && Clock::now() - lastProgress < std::chrono::seconds(5)) {
    bool progress = false, left = false;
    for (size_t i = 0; i < fds.size(); i++) {
      if (sent[i] == bytes.size()) continue;
      left = true;
      ssize_t w = ::send(fds[i], bytes.data() + sent[i], bytes.size() - sent[i], MSG_NOSIGNAL);
      if (w > 0) {
        sent[i] += static_cast<size_t>(w);
        progress = true;
      }
    }
    if (!left) break;
    if (progress) {
      lastProgress = Clock::now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  size_t complete = 0;
  for (size_t s : sent) complete += s == bytes.size();
  fmt::print("{} of {} connections sent all but the last byte of their body in {:.1f} s\n",
             complete, n, std::chrono::duration<double>(Clock::now() - start).count());
  return fds;
}

void print(const std::string& label, const sample& s, const sample* idle) {
  fmt::print(
      "{:<44} RSS {:6.1f} MB  peak {:6.1f} MB  {:3d} threads  {:5d} files  "
      "GET / median {:.2f} ms, worst {:.2f} ms",
      label, s.rssMB, s.peakMB, s.threads, s.files, s.medianMs, s.worstMs);
  if (idle) fmt::print("  (RSS x{:.2f} of idle)", s.rssMB / idle->rssMB);
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : bench::shortRun() ? 200 : 2000;
  if (n <= 0) die("usage: bench_server [CONNECTIONS] [SERVICE]");
  const std::string service = argc > 2 ? argv[2] : TARNWICK_SERVICE;
  const int bodies = bench::shortRun() ? 200 : 2048;
  bool own = bench::ownNetwork();
  fmt::print("network: {}\n",
             own ? "a namespace of its own" : "the host's (port 8080 must be free)");
  tw::raiseFileLimit();

  char dirTemplate[] = "/tmp/bench-server-XXXXXX";
  if (!::mkdtemp(dirTemplate)) die("mkdtemp failed");
  std::string dir = dirTemplate;
  std::filesystem::create_directories(dir + "/import");
  std::filesystem::create_directories(dir + "/library");
  ::setenv("IMPORT_DIR", (dir + "/import").c_str(), 1);
  ::setenv("LIBRARY_DIR", (dir + "/library").c_str(), 1);

  pid_t pid = bench::startService(service);
  if (pid < 0) die("cannot start " + service);
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  };
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    up = getPage() >= 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    stop();
    die("the service did not answer on port 8080");
  }

  sample idle = measure(pid);
  print("idle", idle, nullptr);

  auto fds = hold(pid, n, "GET / HTTP/1.1\r\nHost: localhost:8080\r\n");
  sample slow = measure(pid);
  print(fmt::format("{} slow connections (one header line)", n), slow, &idle);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  fds = hold(pid, n,
             "GET / HTTP/1.1\r\nHost: localhost:8080\r\nCookie: " + std::string(30 << 10, 'c'));
  sample slowHeads = measure(pid);
  print(fmt::format("{} slow connections (30 KB of head each)", n), slowHeads, &idle);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // What the same number of connections cost without a body, then with almost whole ones.
  fds = hold(pid, bodies, "GET / HTTP/1.1\r\nHost: localhost:8080\r\n");
  double headsOnly = rssMB(pid);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The peak from here on: "5" resets the process's high-water mark of resident memory.
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
  fds = holdBodies(bodies, 1 << 20, std::chrono::seconds(120));
  sample slowBodies = measure(pid);
  print(fmt::format("{} slow connections (1 MiB body less a byte)", bodies), slowBodies, &idle);
  for (int fd : fds) ::close(fd);
  // Left alone, no request coming to set anything going: the service reads what the kernel still
  // holds for the closed connections (their bodies' turns coming one after another), lets them
  // go, and a second later its memory is measured.
  auto closed = Clock::now();
  while (openFiles(pid) > idle.files + 2 && Clock::now() - closed < std::chrono::seconds(90))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double drained = std::chrono::duration<double>(Clock::now() - closed).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double after = rssMB(pid);
  // The peak of this load, also while the service read what the kernel still held for the
  // closed connections.
  double peak = static_cast<double>(bench::procKiB(pid, "status", "VmHWM")) / 1024;
  constexpr double budgetMB = 64, marginMB = 32;
  double allowed = headsOnly + budgetMB + marginMB;
  fmt::print(
      "{} connections with one header line: RSS {:.1f} MB; with 1 MiB bodies: peak RSS "
      "{:.1f} MB (allowed: {:.1f} MB, budget {:.0f} MiB + margin {:.0f} MB); the service let "
      "them go {:.1f} s after they closed, and 1 s later, no request since: RSS {:.1f} MB (idle "
      "{:.1f} MB)\n",
      bodies, headsOnly, peak, allowed, budgetMB, marginMB, drained, after, idle.rssMB);

  stop();
  bench::row("service RSS, idle", "MB", {idle.rssMB});
  bench::row(fmt::format("service RSS, {} slow connections (one header line)", n), "MB",
             {slow.rssMB}, "idle", {idle.rssMB});
  bench::row(fmt::format("service RSS, {} slow connections (30 KB of head)", n), "MB",
             {slowHeads.rssMB}, "idle", {idle.rssMB});
  bench::row(fmt::format("GET / while {} clients hold 30 KB heads", n), "ms", {slowHeads.medianMs},
             "idle", {idle.medianMs});
  bench::row(fmt::format("service peak RSS, {} almost whole 1 MiB bodies", bodies), "MB", {peak},
             fmt::format("{} header lines + 64 MiB budget", bodies), {headsOnly + budgetMB});
  bench::row(fmt::format("service RSS 1 s after {} bodies, no request", bodies), "MB", {after},
             "idle", {idle.rssMB});
  bench::row(fmt::format("GET / while {} clients hold 1 MiB bodies", bodies), "ms",
             {slowBodies.medianMs}, "idle", {idle.medianMs});
  int status = 0;
  if (peak > allowed) {
    fmt::print(stderr, "bench_server: the bodies took RSS to {:.1f} MB, over {:.1f} MB\n", peak,
               allowed);
    status = 1;
  }
  if (after > idle.rssMB + marginMB) {
    fmt::print(stderr, "bench_server: RSS stayed at {:.1f} MB after the bodies (idle {:.1f} MB)\n",
               after, idle.rssMB);
    status = 1;
  }
  return status;
}
