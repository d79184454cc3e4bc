// How much a batch import costs beyond the tools it runs.
//
//   bench_import [ALBUMS [TRACKS [ROUNDS]]]   (default 200 albums of 10 tracks, 3 rounds; in the
//                                             short mode 10 albums)
//
// The import runs with fake tools that answer at once (tiny shell scripts logging their
// arguments) and a fake LRCLIB on 127.0.0.1. Afterwards the same tool calls, read back from that
// log, run alone one after another through the same runner: the difference is the pipeline's own
// cost (listing, probing answers parsed, lyrics requests, cover files, placements, console).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
                            "case \"$*\" in\n"
                            "*-show_format*) printf '{\"format\":{\"tags\":{\"artist\":\"Bench\","
                            "\"album\":\"%s\",\"title\":\"Song\",\"date\":\"2024\"}}}\\n' "
                            "\"$album\";;\n"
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

// One import of fresh albums, then its tool calls alone.
Round measure(int albums, int tracks, const std::string& log) {
  TempDir tmp;
  const std::string importDir = tmp / "import";
  const std::string libraryDir = tmp / "library";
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
  ScopedEnv importEnv("IMPORT_DIR", importDir);
  ScopedEnv libraryEnv("LIBRARY_DIR", libraryDir);
  ::truncate(log.c_str(), 0);

  // The console goes nowhere: writing it is part of the pipeline, keeping it is not.
  std::fflush(stdout);
  int savedOut = ::dup(STDOUT_FILENO);
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDOUT_FILENO);

  auto t0 = std::chrono::steady_clock::now();
  tw::RunImporter();
  auto t1 = std::chrono::steady_clock::now();
  std::vector<Call> calls = readCalls(log);
  auto t2 = std::chrono::steady_clock::now();
  for (const auto& c : calls) (void)replay(c);
  auto t3 = std::chrono::steady_clock::now();

  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);
  ::close(devNull);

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
  return ok ? 0 : 1;
}
