// Embedding a cover into MP3 tracks, against mutagen doing the same and against plainly copying
// the tracks' bytes, all measured in this run on the same files; and the peak memory while
// embedding into one very large track.
//
//   bench_embed [WORK-FOLDER]    (default: a new folder under TMPDIR, removed at the end)
//
// Needs ffmpeg and /usr/bin/python3 with mutagen.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "media/id3v2.h"
#include "media/media.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 100;
constexpr size_t kTrackBytes = 5u << 20;
constexpr size_t kCoverBytes = 500u << 10;
constexpr int kBigTrackRepeats = 40;  // 200 MB
constexpr int kRounds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_embed: %s\n", what.c_str());
  std::exit(1);
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("command failed: " + command);
}

std::string capture(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) die("popen: " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) die("command failed: " + command + "\n" + out);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) die("write " + path);
}

void copyFile(const std::string& from, const std::string& to, bool sync) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) die("open " + from + " or " + to);
  while (::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0) > 0) {
  }
  if (sync && ::fsync(out) != 0) die("fsync " + to);
  ::close(in);
  ::close(out);
}

// The floor: the track's bytes copied into a new file that then replaces it, as the embedding
// does, only without a tag to read or write.
void copyOver(const std::string& path, bool sync) {
  copyFile(path, path + ".copy", sync);
  if (::rename((path + ".copy").c_str(), path.c_str()) != 0) die("rename " + path);
}

double seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long vmHwmKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Output of the embedding goes nowhere while it is timed.
struct QuietStdout {
  QuietStdout() : saved(::dup(1)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    ::dup2(saved, 1);
    ::close(saved);
  }
  int saved;
};

const char* kMutagenEmbed = R"(
import sys, time, resource
from mutagen.id3 import ID3, APIC, ID3NoHeaderError
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
cover = open(sys.argv[1], "rb").read()
before = hwm()
start = time.perf_counter()
for path in sys.argv[2:]:
    try:
        tag = ID3(path)
    except ID3NoHeaderError:
        tag = ID3()
    tag.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="Cover", data=cover))
    tag.save(path)
print(time.perf_counter() - start, before, hwm())
)";

const char* kMutagenCheck = R"(
import sys
from mutagen.id3 import ID3
for path in sys.argv[1:]:
    pics = ID3(path).getall("APIC")
    assert len(pics) == 1 and pics[0].desc == "Cover" and pics[0].type == 3, path
)";

// The child's part of the memory measurement: embed once and report VmHWM before and after.
int peakChild(const std::string& track, const std::string& coverPath) {
  std::string cover = slurp(coverPath);
  long before = vmHwmKb();
  {
    QuietStdout quiet;
    if (auto err = tw::embedCoverMP3(track, cover); err) die(err.text());
  }
  std::printf("%ld %ld\n", before, vmHwmKb());
  return 0;
}

struct Setup {
  std::string dir, cover, coverPath, base;
  std::vector<std::string> fresh, work;
};

// One real MP3 of about 5 MB with ffmpeg's tags, copied into 100 tracks; a 500 KB cover: a real
// JPEG followed by noise (decoders stop at its end marker).
Setup prepare(const std::string& dir) {
  Setup s;
  s.dir = dir;
  fs::create_directories(dir + "/fresh");
  fs::create_directories(dir + "/work");
  s.base = dir + "/base.mp3";
  double duration = kTrackBytes * 8.0 / 320000.0;
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=" +
      std::to_string(duration) +
      " -ac 2 -c:a libmp3lame -b:a 320k -metadata artist='Bench Artist' -metadata "
      "album='Bench Album' -metadata title='Bench Track' -metadata track=1 " +
      s.base);
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=orange:s=64x64 "
      "-frames:v 1 " +
      dir + "/small.jpg");
  s.cover = slurp(dir + "/small.jpg");
  std::mt19937 rng(42);
  while (s.cover.size() < kCoverBytes) s.cover += static_cast<char>(rng());
  s.coverPath = dir + "/cover.jpg";
  spit(s.coverPath, s.cover);
  for (int i = 0; i < kTracks; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/track-%03d.mp3", i + 1);
    s.fresh.push_back(dir + "/fresh" + name);
    s.work.push_back(dir + "/work" + name);
    copyFile(s.base, s.fresh.back(), false);
  }
  return s;
}

void resetWork(const Setup& s) {
  for (int i = 0; i < kTracks; i++) copyFile(s.fresh[i], s.work[i], false);
  ::sync();
}

std::string workList(const Setup& s) {
  std::string list;
  for (const auto& p : s.work) list += " " + p;
  return list;
}

std::string mb(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", bytes / (1 << 20));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-child") return peakChild(argv[2], argv[3]);

  bool ownDir = argc < 2;
  std::string dir;
  if (ownDir) {
    std::string tmpl =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/bench-embed-XXXXXX";
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    dir = tmpl;
  } else {
    dir = argv[1];
  }
  Setup s = prepare(dir);
  std::string py = dir + "/embed.py";
  spit(py, kMutagenEmbed);
  spit(dir + "/check.py", kMutagenCheck);
  size_t trackSize = fs::file_size(s.base);

  std::vector<double> ours, mutagen, copy, copySync;
  for (int round = 0; round < kRounds; round++) {
    resetWork(s);
    ours.push_back(seconds([&] {
      QuietStdout quiet;
      for (const auto& p : s.work) {
        if (auto err = tw::embedCoverMP3(p, s.cover); err) die(err.text());
      }
    }));
    if (round == 0) run("/usr/bin/python3 " + dir + "/check.py" + workList(s));

    resetWork(s);
    std::istringstream res(capture("/usr/bin/python3 " + py + " " + s.coverPath + workList(s)));
    double t;
    res >> t;
    mutagen.push_back(t);

    resetWork(s);
    copy.push_back(seconds([&] {
      for (const auto& p : s.work) copyOver(p, false);
    }));
    resetWork(s);
    copySync.push_back(seconds([&] {
      for (const auto& p : s.work) copyOver(p, true);
    }));
  }
  double o = median(ours), m = median(mutagen), c = median(copy), cs = median(copySync);
  std::printf("embed a %s cover into %d MP3 tracks of %s (median of %d rounds)\n",
              mb(kCoverBytes).c_str(), kTracks, mb(trackSize).c_str(), kRounds);
  std::printf("  %-44s %8.3f s\n", "tarnwick embedCoverMP3 (with fsync)", o);
  std::printf("  %-44s %8.3f s\n", "mutagen APIC add + save (no fsync)", m);
  std::printf("  %-44s %8.3f s\n", "copy of the same bytes + rename (no fsync)", c);
  std::printf("  %-44s %8.3f s\n", "copy of the same bytes + rename, with fsync", cs);
  std::printf("  ratio tarnwick / mutagen            %6.2f\n", o / m);
  std::printf("  ratio tarnwick / copy               %6.2f\n", o / c);
  std::printf("  ratio tarnwick / copy with fsync    %6.2f\n", o / cs);

  // A 200 MB track: ffmpeg's tag and audio, then the same audio again and again.
  std::string base = slurp(s.base);
  size_t tagEnd = tw::id3v2::tagLength(base);
  std::string big = dir + "/big.mp3";
  {
    std::ofstream f(big, std::ios::binary | std::ios::trunc);
    f.write(base.data(), static_cast<std::streamsize>(base.size()));
    for (int i = 1; i < kBigTrackRepeats; i++)
      f.write(base.data() + tagEnd, static_cast<std::streamsize>(base.size() - tagEnd));
  }
  std::string bigMutagen = dir + "/big-mutagen.mp3";
  copyFile(big, bigMutagen, false);
  size_t bigSize = fs::file_size(big);
  std::istringstream ourPeak(capture(fs::read_symlink("/proc/self/exe").string() +
                                     " --peak-child " + big + " " + s.coverPath));
  long ourBefore, ourAfter;
  ourPeak >> ourBefore >> ourAfter;
  std::istringstream theirPeak(
      capture("/usr/bin/python3 " + py + " " + s.coverPath + " " + bigMutagen));
  double ignored;
  long theirBefore, theirAfter;
  theirPeak >> ignored >> theirBefore >> theirAfter;
  std::printf("peak memory (VmHWM) embedding the %s cover into one %s MP3\n",
              mb(kCoverBytes).c_str(), mb(bigSize).c_str());
  std::printf("  %-44s %8.1f MB (%.1f MB before)\n", "tarnwick embedCoverMP3", ourAfter / 1024.0,
              ourBefore / 1024.0);
  std::printf("  %-44s %8.1f MB (%.1f MB before)\n", "mutagen APIC add + save", theirAfter / 1024.0,
              theirBefore / 1024.0);
  std::printf("  ratio tarnwick peak / track size    %6.3f\n", ourAfter * 1024.0 / bigSize);
  std::printf("  ratio tarnwick peak / mutagen peak  %6.3f\n",
              static_cast<double>(ourAfter) / theirAfter);

  if (ownDir) fs::remove_all(dir);
  return 0;
}
