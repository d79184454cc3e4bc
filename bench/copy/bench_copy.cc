// Copy mode's placement of one large track against cp(1) on the same file, in the same run.
//
//   cmake --build build --target bench_copy
//   build/bench/copy/bench_copy [MEGABYTES=200] [ROUNDS=5]
//
// Run as root: the library side is a tmpfs mounted for the run, so the hard link fails with EXDEV
// and the bytes are copied across file systems. Without the mount the library stays on the source's
// file system and an existing destination makes the link fail instead (the copy path again).
// The source lives in TMPDIR (else /tmp). Prints the median time of each side, their ratio, and
// the process's peak resident memory (VmHWM, reset before each copy) to show that it streams.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "report.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_copy: {}\n", what);
  std::exit(1);
}

// Pseudo-random bytes, so that no file system can shortcut the copy of zeros.
void writeSource(const std::string& path, size_t megabytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("create " + path + ": " + std::strerror(errno));
  std::vector<uint64_t> buf((1 << 20) / sizeof(uint64_t));
  uint64_t x = 88172645463325252ull;
  for (size_t mb = 0; mb < megabytes; mb++) {
    for (auto& w : buf) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    if (::write(fd, buf.data(), 1 << 20) != (1 << 20)) die("write source");
  }
  ::close(fd);
}

// A "Vm...:" line of /proc/self/status, in KiB.
long statusKiB(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0) v = std::atol(line + n);
  std::fclose(f);
  return v;
}

// Lets VmHWM start again from the current resident size.
void resetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0 || ::write(fd, "5", 1) != 1) die("cannot reset VmHWM through /proc/self/clear_refs");
  ::close(fd);
}

std::string fsName(const std::string& path) {
  struct statfs s {};
  if (::statfs(path.c_str(), &s) != 0) return "?";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0x01021994:
      return "tmpfs";
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default:
      return fmt::format("0x{:x}", static_cast<unsigned long>(s.f_type));
  }
}

// cp SRC DST in a child; returns its wall time and adds its peak RSS (KiB) to `maxRss`.
double timeCp(const std::string& src, const std::string& dst, long& maxRss) {
  std::vector<char*> argv{const_cast<char*>("cp"), const_cast<char*>(src.c_str()),
                          const_cast<char*>(dst.c_str()), nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) die("spawn cp");
  int status;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("cp failed");
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  maxRss = std::max(maxRss, ru.ru_maxrss);
  return s;
}

double timeTarnwick(const std::string& src, const std::string& dst, long& peak) {
  resetPeak();
  auto t0 = Clock::now();
  if (auto err = tw::copy(src, dst); err) die("copy: " + err.text());
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  peak = std::max(peak, statusKiB("VmHWM:"));
  return s;
}

// Prepares a destination: gone, or (when the link must be made to fail) a small existing file.
void prepare(const std::string& dst, bool occupy) {
  ::unlink(dst.c_str());
  if (occupy) {
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, "old", 3) != 3) die("prepare " + dst);
    ::close(fd);
  }
}

bool sameBytes(const std::string& a, const std::string& b) {
  int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
  std::vector<char> x(1 << 20), y(1 << 20);
  bool same = fa >= 0 && fb >= 0;
  while (same) {
    ssize_t n = ::read(fa, x.data(), x.size()), m = ::read(fb, y.data(), y.size());
    if (n != m || n < 0) same = false;
    if (n <= 0) break;
    if (std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0) same = false;
  }
  ::close(fa), ::close(fb);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : bench::shortRun() ? 32 : 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : bench::rounds(5, 3);
  if (megabytes == 0 || rounds <= 0) die("usage: bench_copy [MEGABYTES] [ROUNDS]");

  const char* tmp = std::getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwick-bench-copy-XXXXXX";
  if (!::mkdtemp(work.data())) die("mkdtemp: " + std::string(std::strerror(errno)));
  std::string src = work + "/01.flac", lib = work + "/lib";
  ::mkdir(lib.c_str(), 0755);
  std::string size = fmt::format("size={}m", megabytes * 3 + 16);
  bool mounted = ::mount("tmpfs", lib.c_str(), "tmpfs", 0, size.c_str()) == 0;
  writeSource(src, megabytes);
  std::string twDst = lib + "/tarnwick.flac", cpDst = lib + "/cp.flac";

  fmt::print("bench_copy: {} MiB file, {} -> {} ({}), {} rounds, medians\n", megabytes, fsName(src),
             fsName(lib),
             mounted ? "across file systems, link fails with EXDEV"
                     : "same file system, destination present so link fails with EEXIST",
             rounds);

  long rssBefore = statusKiB("VmRSS:"), twPeak = 0, cpPeak = 0;
  std::vector<double> tw, cp;
  for (int r = -1; r < rounds; r++) {  // round -1 warms the page cache and is not counted
    prepare(twDst, !mounted);
    prepare(cpDst, !mounted);
    double a, b;
    if (r % 2 == 0) {
      a = timeTarnwick(src, twDst, twPeak);
      b = timeCp(src, cpDst, cpPeak);
    } else {
      b = timeCp(src, cpDst, cpPeak);
      a = timeTarnwick(src, twDst, twPeak);
    }
    if (r >= 0) tw.push_back(a), cp.push_back(b);
  }
  if (!sameBytes(src, twDst)) die("the copy differs from its source");

  double mib = static_cast<double>(megabytes);
  double t = bench::summarize(tw).median, c = bench::summarize(cp).median;
  fmt::print("  tarnwick copy  {:7.3f} s  {:7.0f} MiB/s\n", t, mib / t);
  fmt::print("  cp             {:7.3f} s  {:7.0f} MiB/s\n", c, mib / c);
  fmt::print("  ratio tarnwick/cp: {:.2f} (tarnwick also flushes to stable storage)\n", t / c);
  fmt::print(
      "  peak RSS (VmHWM) during tarnwick copy: {:.1f} MiB (RSS before: {:.1f} MiB); "
      "cp's max RSS: {:.1f} MiB; file: {} MiB\n",
      twPeak / 1024.0, rssBefore / 1024.0, cpPeak / 1024.0, megabytes);
  bench::row(fmt::format("copy-mode placement of one {} MiB track{}", megabytes,
                         mounted ? " across file systems" : ""),
             "s", tw, "cp(1), no fsync", cp);

  ::unlink(twDst.c_str()), ::unlink(cpDst.c_str()), ::unlink(src.c_str());
  if (mounted) ::umount2(lib.c_str(), MNT_DETACH);
  ::rmdir(lib.c_str()), ::rmdir(work.c_str());
  return 0;
}
