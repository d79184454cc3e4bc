// Embedding a cover into MP3 tracks (the ID3v2 writer) and into FLAC tracks (metaflac), each
// against the durable floor: the embedded track's bytes copied into a sibling, flushed to stable
// storage and renamed over the track, as a rewrite that survives a crash must at least do. The MP3
// side is also set against mutagen doing the same (without a flush), and the peak memory while
// embedding into one very large track against mutagen's. All on the same files, in the same run,
// rounds interleaved.
//
//   bench_embed [WORK-FOLDER]    (default: a new folder under TMPDIR, removed at the end)
//
// Needs ffmpeg, metaflac and /usr/bin/python3 with mutagen.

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
#include "report.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kTrackBytes = 5u << 20;
constexpr size_t kCoverBytes = 500u << 10;
const int kTracks = bench::shortRun() ? 10 : 100;
const int kBigTrackRepeats = bench::shortRun() ? 8 : 40;  // 40 or 200 MB
const int kRounds = bench::rounds(5, 2);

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

// The floor: a track's bytes copied into a new file that then replaces it, as the embedding
// does, only without a tag to read or build.
void copyOver(const std::string& path, bool sync) {
  copyFile(path, path + ".copy", sync);
  if (::rename((path + ".copy").c_str(), path.c_str()) != 0) die("rename " + path);
}

double seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

// One kind of track: the pristine copies, the ones each round embeds into, and the ones the
// floor rewrites, each a copy of the track as the embedding leaves it (the same bytes to write).
struct Tracks {
  std::string embedded;
  std::vector<std::string> fresh, work, floor;
};

struct Setup {
  std::string dir, cover, coverPath, base, baseFlac;
  Tracks mp3, flac;
};

Tracks copies(const std::string& dir, const std::string& base, const std::string& cover,
              tw::Error (*embed)(const std::string&, const std::string&), const char* ext) {
  Tracks t;
  for (const char* sub : {"/fresh", "/work", "/floor"}) fs::create_directories(dir + sub);
  t.embedded = dir + "/embedded." + ext;
  copyFile(base, t.embedded, false);
  {
    QuietStdout quiet;
    if (auto err = embed(t.embedded, cover); err) die(err.text());
  }
  for (int i = 0; i < kTracks; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/track-%03d.%s", i + 1, ext);
    t.fresh.push_back(dir + "/fresh" + name);
    t.work.push_back(dir + "/work" + name);
    t.floor.push_back(dir + "/floor" + name);
    copyFile(base, t.fresh.back(), false);
  }
  return t;
}

// One real MP3 of about 5 MB with ffmpeg's tags, and one FLAC of about the same size (noise, which
// does not compress), each copied into the tracks; a 500 KB cover: a real JPEG followed by noise
// (decoders stop at its end marker).
Setup prepare(const std::string& dir) {
  Setup s;
  s.dir = dir;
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
  s.baseFlac = dir + "/base.flac";
  double flacSeconds = kTrackBytes / (44100.0 * 4);
  std::string noise = "anoisesrc=d=" + std::to_string(flacSeconds);
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -filter_complex '" + noise + ":seed=1[a];" +
      noise +
      ":seed=2[b];[a][b]amerge=inputs=2' -ar 44100 -sample_fmt s16 -c:a flac "
      "-metadata artist='Bench Artist' "
      "-metadata album='Bench Album' -metadata title='Bench Track' " +
      s.baseFlac);
  s.mp3 = copies(dir + "/mp3", s.base, s.cover, tw::embedCoverMP3, "mp3");
  s.flac = copies(dir + "/flac", s.baseFlac, s.cover, tw::embedCoverFLAC, "flac");
  return s;
}

void resetWork(const Tracks& t) {
  for (int i = 0; i < kTracks; i++) {
    copyFile(t.fresh[i], t.work[i], false);
    copyFile(t.embedded, t.floor[i], false);
  }
  ::sync();
}

std::string workList(const Tracks& t) {
  std::string list;
  for (const auto& p : t.work) list += " " + p;
  return list;
}

// One round: each track embedded, then its floor, in turn, so that a change in the machine's
// load meets both sides alike.
void embedAndFloor(const Tracks& t, const std::string& cover,
                   tw::Error (*embed)(const std::string&, const std::string&),
                   std::vector<double>& ours, std::vector<double>& floor) {
  double a = 0, b = 0;
  QuietStdout quiet;
  for (int i = 0; i < kTracks; i++) {
    a += seconds([&] {
      if (auto err = embed(t.work[i], cover); err) die(err.text());
    });
    b += seconds([&] { copyOver(t.floor[i], true); });
  }
  ours.push_back(a);
  floor.push_back(b);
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
  size_t trackSize = fs::file_size(s.base), flacSize = fs::file_size(s.baseFlac);

  // Every round works on fresh copies with nothing left to write back.
  std::vector<double> ours, mutagen, floor, oursFlac, floorFlac;
  for (int round = 0; round < kRounds; round++) {
    resetWork(s.mp3);
    embedAndFloor(s.mp3, s.cover, tw::embedCoverMP3, ours, floor);
    if (round == 0) run("/usr/bin/python3 " + dir + "/check.py" + workList(s.mp3));
    resetWork(s.mp3);
    std::istringstream res(capture("/usr/bin/python3 " + py + " " + s.coverPath + workList(s.mp3)));
    double t;
    res >> t;
    mutagen.push_back(t);

    resetWork(s.flac);
    embedAndFloor(s.flac, s.cover, tw::embedCoverFLAC, oursFlac, floorFlac);
  }
  auto median = [](const std::vector<double>& v) { return bench::summarize(v).median; };
  double o = median(ours), m = median(mutagen), cs = median(floor);
  double of = median(oursFlac), ff = median(floorFlac);
  std::printf(
      "embed a %s cover into %d MP3 tracks of %s and %d FLAC tracks of %s (median of %d "
      "rounds)\n",
      mb(kCoverBytes).c_str(), kTracks, mb(trackSize).c_str(), kTracks, mb(flacSize).c_str(),
      kRounds);
  std::printf("  %-44s %8.3f s\n", "tarnwick embedCoverMP3 (with fsync)", o);
  std::printf("  %-44s %8.3f s\n", "mutagen APIC add + save (no fsync)", m);
  std::printf("  %-44s %8.3f s\n", "copy of the embedded MP3 + fsync + rename", cs);
  std::printf("  %-44s %8.3f s\n", "tarnwick embedCoverFLAC (metaflac)", of);
  std::printf("  %-44s %8.3f s\n", "copy of the embedded FLAC + fsync + rename", ff);
  std::printf("  ratio MP3 tarnwick / mutagen        %6.2f\n", o / m);
  std::printf("  ratio MP3 tarnwick / durable copy   %6.2f\n", o / cs);
  std::printf("  ratio FLAC tarnwick / durable copy  %6.2f\n", of / ff);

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

  std::string cover = mb(kCoverBytes) + " cover";
  std::string n = std::to_string(kTracks);
  bench::row("embed a " + cover + " into " + n + " MP3s of " + mb(trackSize), "s", ours,
             "its bytes copied to a sibling + fsync + rename", floor);
  bench::row("embed a " + cover + " into " + n + " MP3s of " + mb(trackSize), "s", ours,
             "mutagen, no fsync", mutagen);
  bench::row("embed a " + cover + " into " + n + " FLACs of " + mb(flacSize), "s", oursFlac,
             "its bytes copied to a sibling + fsync + rename", floorFlac);
  bench::row("peak memory embedding into one " + mb(bigSize) + " MP3", "MB", {ourAfter / 1024.0},
             "mutagen", {theirAfter / 1024.0});

  if (ownDir) fs::remove_all(dir);
  return 0;
}
