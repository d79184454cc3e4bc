// Load from wrk for the benchmarks of HTTP answers: one run against a URL, read back as its rate
// and its 99th-percentile latency. A run that fails, or sees answers other than 2xx and 3xx, ends
// the benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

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

}  // namespace bench
