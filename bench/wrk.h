// Load from wrk for the benchmarks of HTTP answers: one run against a URL, read back as its rate
// and its 99th-percentile latency. A run that fails, or sees answers other than 2xx and 3xx, ends
// the benchmark. And the baseline such answers are measured against: nginx serving the same
// bytes as a file.
//
//   bench::nginx baseline(html, "text/html", 4);   // 4 worker processes
//   bench::load l = bench::runWrk(baseline.url(), 64, 5);
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cmd.h"

namespace bench {

struct load {
  double requestsPerSecond = 0;
  double p99Millis = 0;
};

[[noreturn]] inline void wrkFailed(const std::string& what) {
  std::fprintf(stderr, "wrk: %s\n", what.c_str());
  std::exit(1);
}

inline double millis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;
}

inline load runWrk(const std::string& url, int connections, int seconds) {
  int threads = connections < 4 ? connections : 4;
  tw::CmdOutput out;
  if (auto err = tw::runCapture("wrk",
                                {"-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                 "-d" + std::to_string(seconds) + "s", "--latency", url},
                                tw::Capture::Combined, &out);
      err)
    wrkFailed(err.text() + "\n" + out.out);
  if (out.out.find("Non-2xx") != std::string::npos) wrkFailed("failed answers:\n" + out.out);
  std::smatch m;
  load l;
  static const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
  static const std::regex p99(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)");
  if (!std::regex_search(out.out, m, rps)) wrkFailed("no Requests/sec in its output:\n" + out.out);
  l.requestsPerSecond = std::stod(m[1]);
  if (!std::regex_search(out.out, m, p99)) wrkFailed("no 99% latency in its output:\n" + out.out);
  l.p99Millis = millis(m[1], m[2]);
  return l;
}

// A port on 127.0.0.1 that nothing listens on right now.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    wrkFailed("no free port for nginx");
  ::close(fd);
  return ntohs(a.sin_port);
}

// nginx serving `body` as the file /page with `contentType`, on 127.0.0.1 at a free port, from a
// folder of its own under TMPDIR (its own configuration, logs and temporary files), with `workers`
// worker processes. Ended, by its pid, when this goes.
class nginx {
 public:
  nginx(const std::string& body, const std::string& contentType, int workers) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-nginx-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    char* made = ::mkdtemp(name.data());
    if (!made) wrkFailed("no folder for nginx");
    dir_ = made;
    ::chmod(dir_.c_str(), 0755);  // its workers may run as another user
    std::ofstream(dir_ + "/page", std::ios::binary) << body;
    port_ = freePort();
    std::ofstream conf(dir_ + "/nginx.conf");
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes " << workers << ";\n"
         << "daemon off;\nmaster_process on;\npid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log warn;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
         << "  keepalive_requests 1000000;\n"
         << "  client_body_temp_path " << dir_ << "/body;\n"
         << "  proxy_temp_path " << dir_ << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << dir_ << ";\n"
         << "    location = /page { default_type \"" << contentType << "\"; }\n  }\n}\n";
    conf.close();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string confPath = dir_ + "/nginx.conf";
      ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", confPath.c_str(), nullptr);
      ::_exit(127);
    }
    if (pid_ < 0) wrkFailed("cannot start nginx");
    for (int i = 0; i < 100; i++) {
      if (listening()) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        wrkFailed("nginx ended at start (is it installed? scripts/install-deps --test)");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    wrkFailed("nginx does not answer on port " + std::to_string(port_));
  }
  ~nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
    tw::CmdOutput ignored;
    (void)tw::runCapture("rm", {"-rf", dir_}, tw::Capture::Combined, &ignored);
  }
  nginx(const nginx&) = delete;
  nginx& operator=(const nginx&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page"; }

 private:
  bool listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace bench
