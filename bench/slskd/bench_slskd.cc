// The cost of decoding a search's peer responses from the daemon's JSON against the reference
// decoder (the shared JSON reader's document, then the records), and the heap it needs at its
// peak against the answer's own size; then the cost of turning those responses into ranked
// candidate folders against the cost of decoding them, which it always follows.
//
//   build/bench/slskd/bench_slskd [RESPONSES=100] [FILES=1000] [ROUNDS=5]
//
// The responses look like the daemon's: backslash paths under a share root, flattened bit rate,
// sample rate and bit depth, a mix of FLAC, MP3, covers and cue sheets over 50 directories per
// peer. Prints the median time per call of each side, their ratio, and the heap each call needs at
// its peak beyond what it was given (counted by the allocator of this program).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "report.h"
#include "slskd/reference_decode.h"
#include "slskd/slskd.h"

namespace {

std::atomic<long long> liveBytes{0}, peakBytes{0};

void counted(long long n) {
  long long now = liveBytes.fetch_add(n) + n;
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

// The heap a call needs at its peak, beyond what was live when it started.
class peakScope {
 public:
  peakScope() : base_(liveBytes.load()) { peakBytes = base_; }
  double megabytes() const { return (peakBytes.load() - base_) / 1048576.0; }

 private:
  long long base_;
};

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  counted(static_cast<long long>(n));
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  counted(-static_cast<long long>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;

std::string responsesJson(int responses, int files) {
  std::string out = "[";
  for (int r = 0; r < responses; r++) {
    if (r) out += ",";
    out += fmt::format("{{\"fileCount\":{},\"files\":[", files);
    for (int f = 0; f < files; f++) {
      int dir = f % 50;
      int kind = (r + dir) % 4;  // 16/44.1 FLAC, 24/96 FLAC, 320 MP3, 192 MP3
      int slot = f / 50;
      std::string name, ext, attrs;
      if (slot == 18) {
        name = "cover.jpg", ext = "jpg";
      } else if (slot == 19) {
        name = "album.cue", ext = "";
      } else if (kind < 2) {
        name = fmt::format("{:02d} - Track number {}.flac", slot + 1, slot + 1), ext = "flac";
        attrs = kind == 0 ? "\"bitDepth\":16,\"sampleRate\":44100,"
                          : "\"bitDepth\":24,\"sampleRate\":96000,";
      } else {
        name = fmt::format("{:02d} - Track number {}.mp3", slot + 1, slot + 1), ext = "mp3";
        attrs = kind == 2 ? "\"bitRate\":320,\"isVariableBitRate\":false,"
                          : "\"bitRate\":192,\"isVariableBitRate\":false,";
      }
      if (f) out += ",";
      out += fmt::format(
          "{{{}\"code\":1,\"extension\":\"{}\",\"filename\":\"@@share{}\\\\Music\\\\Artist "
          "{}\\\\{} - Album {}\\\\{}\",\"length\":{},\"size\":{},\"isLocked\":false}}",
          attrs, ext, r, dir, 1990 + dir % 30, dir, name, 180 + f % 120, 10000000 + f * 7919);
    }
    out += fmt::format(
        "],\"hasFreeUploadSlot\":true,\"lockedFileCount\":0,\"lockedFiles\":[],\"queueLength\":{},"
        "\"token\":1784560931,\"uploadSpeed\":2461952,\"username\":\"peer_{}\"}}",
        r % 7, r);
  }
  return out + "]";
}

bool sameResponses(const std::vector<tw::slskdPeerResponse>& a,
                   const std::vector<tw::slskdPeerResponse>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Username != b[i].Username || a[i].Files.size() != b[i].Files.size()) return false;
    for (size_t j = 0; j < a[i].Files.size(); j++) {
      const auto &x = a[i].Files[j], &y = b[i].Files[j];
      if (x.Filename != y.Filename || x.Size != y.Size || x.Extension != y.Extension ||
          x.BitRate != y.BitRate || x.SampleRate != y.SampleRate || x.BitDepth != y.BitDepth ||
          x.Attributes.size() != y.Attributes.size())
        return false;
    }
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int responses = argc > 1 ? std::atoi(argv[1]) : bench::shortRun() ? 20 : 100;
  int files = argc > 2 ? std::atoi(argv[2]) : bench::shortRun() ? 200 : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : bench::rounds(5, 3);
  const std::string body = responsesJson(responses, files);

  std::vector<double> decodeMs, groupMs, referenceMs, decodePeakMB;
  double decodeMB = 0, groupMB = 0, referenceMB = 0;
  size_t folders = 0;
  std::string best;
  for (int i = 0; i < rounds; i++) {
    peakScope decodePeak;
    auto t0 = Clock::now();
    auto decoded = tw::decodeSlskdResponses(body);
    auto t1 = Clock::now();
    decodeMB = std::max(decodeMB, decodePeak.megabytes());
    decodePeakMB.push_back(decodePeak.megabytes());
    if (!decoded) {
      fmt::print(stderr, "bench_slskd: {}\n", decoded.error().text());
      return 1;
    }

    {
      peakScope referencePeak;
      auto r0 = Clock::now();
      auto reference = tw::reference::referenceDecodeSlskdResponses(body);
      auto r1 = Clock::now();
      referenceMB = std::max(referenceMB, referencePeak.megabytes());
      referenceMs.push_back(std::chrono::duration<double, std::milli>(r1 - r0).count());
      if (!reference || !sameResponses(*reference, *decoded)) {
        fmt::print(stderr, "bench_slskd: the decoders disagree\n");
        return 1;
      }
    }

    peakScope groupPeak;
    auto t2 = Clock::now();
    auto grouped = tw::groupAlbumFolders(*decoded);
    const tw::albumFolder& chosen = tw::bestAlbumFolder(grouped);
    auto t3 = Clock::now();
    groupMB = std::max(groupMB, groupPeak.megabytes());
    folders = grouped.size();
    best = fmt::format("{} from {} ({}, {} files)", chosen.Dir, chosen.Username,
                       tw::qualityLabel(chosen.Quality), chosen.Files.size());
    decodeMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    groupMs.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }

  double d = median(decodeMs), g = median(groupMs), ref = median(referenceMs);
  double answerMB = body.size() / 1048576.0;
  fmt::print("{} responses x {} files ({:.1f} MB of JSON), {} rounds; {} folders, best {}\n",
             responses, files, body.size() / 1048576.0, rounds, folders, best);
  fmt::print("decode from JSON:  {:8.1f} ms per call, peak heap {:7.1f} MB\n", d, decodeMB);
  fmt::print("reference decoder: {:8.1f} ms per call, peak heap {:7.1f} MB\n", ref, referenceMB);
  fmt::print("decode/reference:  {:8.3f} of the time; peak heap {:.3f} of the answer's size\n",
             d / ref, decodeMB / answerMB);
  fmt::print("group and rank:    {:8.1f} ms per call, peak heap {:7.1f} MB\n", g, groupMB);
  fmt::print("group/decode:      {:8.3f} of the time, {:.3f} of the memory\n", g / d,
             groupMB / decodeMB);
  bench::row(fmt::format("decode {} slskd responses x {} files ({:.1f} MB)", responses, files,
                         answerMB),
             "ms", decodeMs, "reference decoder (shared JSON reader)", referenceMs);
  bench::row("peak heap decoding them", "MB", decodePeakMB, "the answer's size", {answerMB});
  bench::row(fmt::format("group and rank {} slskd responses x {} files", responses, files), "ms",
             groupMs, "decoding them from JSON", decodeMs);
  return 0;
}
