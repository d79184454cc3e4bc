// What the benchmarks share: the short mode that CI runs, a few rounds of each side summed up as
// minimum and median, and the table lines that scripts/run-bench gathers from every benchmark and
// prints together at the end.
//
//   std::vector<double> ours, floor;
//   for (int r = 0; r < bench::rounds(5, 3); r++) { ours.push_back(...); floor.push_back(...); }
//   bench::row("embed 100 MP3 tracks", "s", ours, "copy + fsync + rename", floor);
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// BENCH_SHORT set (scripts/run-bench --short): smaller inputs and fewer rounds, only to show that
// the benchmark still runs.
inline bool shortRun() {
  const char* v = std::getenv("BENCH_SHORT");
  return v && *v && std::string(v) != "0";
}

inline int rounds(int full, int quick) { return shortRun() ? quick : full; }

struct Summary {
  double min = 0;
  double median = 0;
};

inline Summary summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median};
}

// Whether a larger figure is the better one (a rate) or the worse one (a time, a size).
enum class Better { Lower, Higher };

// One line of the table: a tab-separated record behind the marker "@row". The ratio is always
// Tarnwick's cost over the baseline's, from the medians: a time or size divided by the
// baseline's, or the baseline's rate divided by Tarnwick's; 1.00 is as fast as the baseline.
inline void row(const std::string& figure, const std::string& unit,
                const std::vector<double>& tarnwick, const std::string& baseline,
                const std::vector<double>& base, Better better = Better::Lower) {
  Summary t = summarize(tarnwick), b = summarize(base);
  double ratio = 0;
  if (!base.empty() && t.median > 0 && b.median > 0)
    ratio = better == Better::Lower ? t.median / b.median : b.median / t.median;
  std::printf("@row\t%s\t%s\t%.6g\t%.6g\t%s\t", figure.c_str(), unit.c_str(), t.min, t.median,
              baseline.empty() ? "-" : baseline.c_str());
  if (base.empty())
    std::printf("-\t-\t-\n");
  else
    std::printf("%.6g\t%.6g\t%.3f\n", b.min, b.median, ratio);
  std::fflush(stdout);
}

// A figure without a baseline of its own (a memory size).
inline void row(const std::string& figure, const std::string& unit,
                const std::vector<double>& tarnwick) {
  row(figure, unit, tarnwick, "", {});
}

}  // namespace bench
