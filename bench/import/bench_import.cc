// How much a batch import costs beyond the tools it runs, and how much of its waiting it overlaps.
//
//   bench_import [ALBUMS [TRACKS [ROUNDS]]]   (default 200 albums of 10 tracks, 3 rounds; in the
//                                             short mode 10 albums)
//
// The pipeline's cost: the import runs one album after another (IMPORT_WORKERS=1) with fake tools
// that answer at once (tiny shell scripts logging their arguments) and a fake LRCLIB on
// 127.0.0.1. Afterwards the same tool calls, read back from that log, run alone one after another
// through the same runner: the difference is the pipeline's own cost (listing, probing answers
// parsed, lyrics requests, cover files, placements, console).
//
// The waits: 20 albums of 10 tracks with LRCLIB answering in 100 to 300 ms and beets taking
// 0.2 s, imported with the default workers against IMPORT_WORKERS=1, rounds interleaved; the
// library files of the two must be the same, name for name and byte for byte.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "importer/importer.h"
#include "report.h"
#include "testing/testing.h"

namespace {

using namespace tw::testing;
using Seconds = std::chrono::duration<double>;

struct Call {
  std::string name;
  std::vector<std::string> args;
};

// Every fake tool first appends its name and arguments (separated by \x1f) as one log line.
std::string logging(const std::string& log, const std::string& name) {
  return "printf '%s\\037' " + name + " \"$@\" >> '" + log + "'; echo >> '" + log + "'\n";
}

void installTools(FakeBin& bin, const std::string& log) {
  // The album tag is the track's folder name, so that every album gets its own library folder.
  bin.script("ffprobe", logging(log, "ffprobe") +
                            "for last; do :; done\n"
                            "d=${last%/*}; album=${d##*/}\n"
                            "f=${last##*/}; title=${f%.*}\n"
                            "case \"$*\" in\n"
                            "*-show_format*) printf '{\"format\":{\"tags\":{\"artist\":\"Bench\","
                            "\"album\":\"%s\",\"title\":\"%s\",\"date\":\"2024\"}}}\\n' "
                            "\"$album\" \"$title\";;\n"
                            "*-show_streams*) echo '{\"streams\":[{\"codec_name\":\"flac\","
                            "\"sample_rate\":\"44100\",\"bits_per_raw_sample\":\"16\"}]}';;\n"
                            "*) echo 180.000000;;\n"
                            "esac");
  for (const char* name : {"metaflac", "rsgain", "beet"}) bin.script(name, logging(log, name));
}

std::vector<Call> readCalls(const std::string& log) {
  std::vector<Call> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream fields(line);
    while (std::getline(fields, part, '\x1f')) parts.push_back(part);
    if (parts.empty()) continue;
    calls.push_back({parts[0], {parts.begin() + 1, parts.end()}});
  }
  return calls;
}

long vmHWMkB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The runner the import uses for that call: console tools pass their output through, the probes
// and the picture import collect it.
tw::Error replay(const Call& c) {
  bool passedThrough =
      c.name == "beet" || c.name == "rsgain" ||
      (c.name == "metaflac" && !c.args.empty() && c.args[0].rfind("--remove-tag=", 0) == 0);
  if (passedThrough) return tw::runCmd(c.name, c.args);
  tw::CmdOutput out;
  auto mode = c.name == "ffprobe" ? tw::Capture::Separate : tw::Capture::Combined;
  return tw::runCapture(c.name, c.args, mode, &out);
}

size_t countFiles(const std::string& root, const std::string& ext) {
  size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().extension() == ext) ++n;
  return n;
}

struct Round {
  double run = 0;
  double tools = 0;
  size_t calls = 0;
  bool ok = false;
};

// Fresh album folders "Album 000"... of FLAC-named tracks and a cover, and an empty library.
void makeAlbums(const std::string& importDir, const std::string& libraryDir, int albums,
                int tracks) {
  std::filesystem::remove_all(importDir);
  std::filesystem::remove_all(libraryDir);
  makeDirs(libraryDir);
  for (int a = 0; a < albums; ++a) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "Album %03d", a);
    for (int t = 1; t <= tracks; ++t) {
      char name[32];
      std::snprintf(name, sizeof name, "/%02d Song.flac", t);
      writeFile(importDir + "/" + folder + name, "fLaC not really audio");
    }
    writeFile(importDir + "/" + folder + "/cover.jpg", "\xFF\xD8\xFF\xE0 tiny");
  }
}

// The console goes nowhere for the scope: writing it is part of the pipeline, keeping it is not.
class quietConsole {
 public:
  quietConsole() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
  }
  ~quietConsole() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  quietConsole(const quietConsole&) = delete;
  quietConsole& operator=(const quietConsole&) = delete;

 private:
  int saved_;
};

// One import of fresh albums, then its tool calls alone.
Round measure(int albums, int tracks, const std::string& log) {
  TempDir tmp;
  const std::string importDir = tmp / "import";
  const std::string libraryDir = tmp / "library";
  makeAlbums(importDir, libraryDir, albums, tracks);
  ScopedEnv importEnv("IMPORT_DIR", importDir);
  ScopedEnv libraryEnv("LIBRARY_DIR", libraryDir);
  ScopedEnv oneByOne("IMPORT_WORKERS", "1");
  ::truncate(log.c_str(), 0);

  auto quiet = std::make_unique<quietConsole>();
  auto t0 = std::chrono::steady_clock::now();
  tw::RunImporter();
  auto t1 = std::chrono::steady_clock::now();
  std::vector<Call> calls = readCalls(log);
  auto t2 = std::chrono::steady_clock::now();
  for (const auto& c : calls) (void)replay(c);
  auto t3 = std::chrono::steady_clock::now();
  quiet.reset();

  auto session = tw::readRunState().session;
  size_t succeeded = 0;
  if (session)
    for (const auto& r : session->Albums) succeeded += r->Succeeded() && !r->HasWarnings();
  const size_t placed = countFiles(libraryDir, ".flac");
  const size_t lyrics = countFiles(libraryDir, ".lrc");
  Round round;
  round.run = Seconds(t1 - t0).count();
  round.tools = Seconds(t3 - t2).count();
  round.calls = calls.size();
  round.ok = succeeded == static_cast<size_t>(albums) &&
             placed == static_cast<size_t>(albums) * tracks && lyrics == placed;
  if (!round.ok)
    std::printf("  check failed: %zu/%d albums ok, %zu tracks and %zu lyrics files placed\n",
                succeeded, albums, placed, lyrics);
  return round;
}

// Every library file and its bytes.
std::map<std::string, std::string> libraryFiles(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[std::filesystem::relative(e.path(), root).string()] = bytes.str();
  }
  return files;
}

// The import of 20 albums that wait on LRCLIB and beets, with the default workers against one
// album after another. Returns false when the two libraries differ or an album failed.
bool measureWaits(const std::string& log) {
  const int albums = bench::shortRun() ? 4 : 20;
  const int tracks = 10;
  const int rounds = bench::rounds(3, 1);
  // Fake tools as above (their log is not read here); beets takes its time on every album.
  FakeBin bin;
  installTools(bin, log);
  bin.script("beet", "sleep 0.2");
  // LRCLIB answers each track in 100 to 300 ms, the same track always alike.
  FakeServer lrclib;
  lrclib.server().new_task_queue = [] { return new httplib::ThreadPool(64); };
  lrclib.server().Get("/api/get", [](const httplib::Request& req, httplib::Response& res) {
    const std::string track = req.get_param_value("album_name") + "/" +
                              req.get_param_value("track_name");
    std::this_thread::sleep_for(
        std::chrono::milliseconds(100 + std::hash<std::string>()(track) % 201));
    res.set_content("{\"syncedLyrics\":\"[00:01.00] " + track + "\\n\",\"plainLyrics\":\"la\"}",
                    "application/json");
  });
  lrclib.start();
  ScopedEnv lrclibEnv("LRCLIB_URL", lrclib.url());

  TempDir tmp;
  const std::string importDir = tmp / "import";
  const std::string libraryDir = tmp / "library";
  ScopedEnv importEnv("IMPORT_DIR", importDir);
  ScopedEnv libraryEnv("LIBRARY_DIR", libraryDir);
  std::vector<double> atOnce, oneByOne;
  std::map<std::string, std::string> serialLibrary, concurrentLibrary;
  bool ok = true;
  auto importWith = [&](const char* workers, std::vector<double>& times,
                        std::map<std::string, std::string>& files) {
    makeAlbums(importDir, libraryDir, albums, tracks);
    ScopedEnv w("IMPORT_WORKERS", workers);
    quietConsole quiet;
    auto t0 = std::chrono::steady_clock::now();
    tw::RunImporter();
    times.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
    auto session = tw::readRunState().session;
    size_t succeeded = 0;
    if (session)
      for (const auto& r : session->Albums) succeeded += r->Succeeded() && !r->HasWarnings();
    ok = ok && succeeded == static_cast<size_t>(albums);
    files = libraryFiles(libraryDir);
  };
  bool same = true;
  for (int i = 0; i < rounds; ++i) {
    importWith("1", oneByOne, serialLibrary);
    importWith("4", atOnce, concurrentLibrary);
    same = same && serialLibrary == concurrentLibrary;
  }
  const size_t lyrics = countFiles(libraryDir, ".lrc");
  ok = ok && lyrics == static_cast<size_t>(albums) * tracks;

  bench::Summary a = bench::summarize(atOnce), o = bench::summarize(oneByOne);
  std::printf(
      "bench_import waits: %d albums x %d tracks, LRCLIB 100-300 ms, beets 0.2 s, %d rounds "
      "(median)\n",
      albums, tracks, rounds);
  std::printf("  IMPORT_WORKERS=4      %8.3f s\n", a.median);
  std::printf("  IMPORT_WORKERS=1      %8.3f s  (%.2fx the time of 4 workers)\n", o.median,
              o.median / a.median);
  std::printf("  check: %s\n",
              !same ? "FAILED: the two runs' libraries differ"
              : ok  ? "both runs' libraries identical, every album imported with its lyrics"
                    : "FAILED: an album did not import whole");
  std::printf("  library files compared: %zu, %zu lyrics files\n", serialLibrary.size(), lyrics);
  char figure[96];
  std::snprintf(figure, sizeof figure, "batch import, %d albums x %d tracks, waiting on services",
                albums, tracks);
  bench::row(figure, "s", atOnce, "the same with IMPORT_WORKERS=1", oneByOne);
  return ok && same;
}

}  // namespace

int main(int argc, char** argv) {
  const int albums = argc > 1 ? std::atoi(argv[1]) : bench::shortRun() ? 10 : 200;
  const int tracks = argc > 2 ? std::atoi(argv[2]) : 10;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  TempDir work;
  const std::string log = work / "calls.log";
  FakeBin bin;
  installTools(bin, log);
  FakeServer lrclib;
  lrclib.server().Get("/api/get", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"syncedLyrics":"[00:01.00] la\n","plainLyrics":"la"})", "application/json");
  });
  lrclib.start();
  ScopedEnv lrclibEnv("LRCLIB_URL", lrclib.url());
  ScopedEnv noCopy("COPYMODE");

  // Tool processes dominate and their cost drifts with the machine's load: each round measures
  // both sides one after the other, and the table shows the minimum and the median of the rounds.
  std::vector<double> runs, tools;
  size_t calls = 0;
  bool ok = true;
  for (int i = 0; i < rounds; ++i) {
    Round r = measure(albums, tracks, log);
    ok = ok && r.ok;
    runs.push_back(r.run);
    tools.push_back(r.tools);
    calls = r.calls;
  }
  bench::Summary run = bench::summarize(runs), alone = bench::summarize(tools);

  const double perAlbum = 1000.0 / albums;
  std::printf(
      "bench_import: %d albums x %d tracks, %zu tool processes per run, %d rounds (median)\n",
      albums, tracks, calls, rounds);
  std::printf("  import run            %8.3f s  %7.2f ms/album\n", run.median,
              run.median * perAlbum);
  std::printf("  tool processes alone  %8.3f s  %7.2f ms/album\n", alone.median,
              alone.median * perAlbum);
  std::printf("  pipeline overhead     %8.3f s  %7.2f ms/album  (run/tools ratio %.3f)\n",
              run.median - alone.median, (run.median - alone.median) * perAlbum,
              run.median / alone.median);
  std::printf("  peak memory VmHWM     %8ld kB\n", vmHWMkB());
  std::printf("  check: %s\n", ok ? "every album imported with its tracks and lyrics" : "FAILED");
  char figure[96];
  std::snprintf(figure, sizeof figure, "batch import, %d albums x %d tracks, instant fake tools",
                albums, tracks);
  bench::row(figure, "s", runs, "the same tool processes run alone", tools);
  std::printf("\n");
  bool waitsOk = measureWaits(log);
  return ok && waitsOk ? 0 : 1;
}
