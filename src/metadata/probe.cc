// Tags and audio quality of one track, as ffprobe reports them.
#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/cmd.h"
#include "metadata/metadata.h"

namespace tw {
namespace {

using json = nlohmann::json;

// Kept in ascending order, since snapMP3Bitrate lets the earlier of two equally near rates win.
constexpr int commonMP3Bitrates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

// A member's text; ffprobe writes these as strings, but a number is taken as its digits.
std::string memberText(const json& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  return jsonNumberText(*it);
}

// A base-10 integer with an optional sign, the whole text and nothing else, within 64 bits.
bool parseInt(const std::string& raw, int64_t* out) {
  std::string s = trimSpace(raw);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  // The magnitude is built unsigned, so the negative side can reach 2^63, one more than the
  // positive side, and is negated before the cast to the signed type.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tested before multiplying, so v never passes the limit or wraps: v * 10 + d fits exactly
    // when v is at most (limit - d) / 10.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

Result<std::string> runProbe(const std::vector<std::string>& args) {
  CmdOutput out;
  if (auto err = runCapture("ffprobe", args, Capture::Separate, &out); err) return err;
  return std::move(out.out);
}

}  // namespace

// Empty text passes, so parseDate checks the length as well.
bool isAllDigits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string firstNonEmpty(std::initializer_list<std::string> vals) {
  for (const auto& v : vals) {
    if (!v.empty()) return v;
  }
  return "";
}

// Eight digits, YYYY-MM and YYYY-MM-DD turn into dotted form; other text comes back trimmed but
// otherwise unchanged. Digits are counted, not checked against a calendar. The dotted result has
// no dash and is not all digits, so a second pass leaves it alone.
std::string parseDate(const std::string& raw) {
  std::string s = trimSpace(raw);
  if (s.empty()) return s;
  if (s.size() == 8 && isAllDigits(s))
    return s.substr(0, 4) + "." + s.substr(4, 2) + "." + s.substr(6);
  std::vector<std::string> parts;
  size_t start = 0;
  // The piece after the last dash is added below the loop, so "2020-05-" gives three parts, the
  // last one empty, and matches neither dashed form.
  for (size_t dash; (dash = s.find('-', start)) != std::string::npos; start = dash + 1)
    parts.push_back(s.substr(start, dash - start));
  parts.push_back(s.substr(start));
  auto digits = [](const std::string& p, size_t n) { return p.size() == n && isAllDigits(p); };
  if (parts.size() == 2 && digits(parts[0], 4) && digits(parts[1], 2))
    return parts[0] + "." + parts[1];
  if (parts.size() == 3 && digits(parts[0], 4) && digits(parts[1], 2) && digits(parts[2], 2))
    return parts[0] + "." + parts[1] + "." + parts[2];
  return s;
}

std::string sampleRateToKHz(const std::string& hz) {
  int64_t n = 0;
  if (!parseInt(hz, &n) || n == 0) return "?kHz";
  if (n % 1000 == 0) return fmt::format("{}kHz", n / 1000);
  // One decimal is kept: 44100 gives 44.1kHz, while 11025 is rounded to 11.0kHz.
  return fmt::format("{:.1f}kHz", static_cast<double>(n) / 1000.0);
}

int snapMP3Bitrate(const std::string& bpsStr) {
  int64_t bps = 0;
  // Missing, malformed, overflowing or non-positive rates all become 128, so callers get a table
  // value in every case.
  if (!parseInt(bpsStr, &bps) || bps < 1) return 128;
  double kbps = static_cast<double>(bps) / 1000.0;
  int best = commonMP3Bitrates[0];
  double bestDistance = std::abs(kbps - best);
  for (int rate : commonMP3Bitrates) {
    double d = std::abs(kbps - rate);
    // Strictly less, so a tie keeps the lower rate: 144000 is 16 away from both 128 and 160 and
    // stays at 128.
    if (d < bestDistance) best = rate, bestDistance = d;
  }
  return best;
}

Result<MusicMetadata> readTags(const std::string& path) {
  // safeArgPath turns a path such as -x.flac into ./-x.flac, which ffprobe cannot take for an
  // option.
  auto out = runProbe({"-v", "quiet", "-print_format", "json", "-show_format", safeArgPath(path)});
  if (!out) return out.error();
  return tagsFromProbe(*out);
}

MusicMetadata tagsFromProbe(std::string_view output) {
  MusicMetadata md;
  auto doc = parseJson(output);
  if (!doc || !doc->is_object()) return md;  // unreadable output counts as no tags
  auto format = doc->find("format");
  if (format == doc->end() || !format->is_object()) return md;
  auto found = format->find("tags");
  if (found == format->end() || !found->is_object()) return md;
  const json& tags = *found;
  auto tag = [&](const char* name) { return memberText(tags, name); };
  // The order is the precedence, and an empty tag counts as missing, so an empty "date" gives way
  // to "YEAR".
  md.Date = parseDate(
      firstNonEmpty({tag("date"), tag("DATE"), tag("year"), tag("YEAR"), tag("ORIGINALYEAR")}));
  // Taken from the normalised date by bytes; a date shorter than four bytes leaves Year empty.
  if (md.Date.size() >= 4) md.Year = md.Date.substr(0, 4);
  md.Artist = firstNonEmpty({tag("artist"), tag("ARTIST")});
  md.Album = firstNonEmpty({tag("album"), tag("ALBUM")});
  md.Title = firstNonEmpty({tag("title"), tag("TITLE")});
  return md;
}

Result<std::string> readAudioQuality(const std::string& path) {
  auto out = runProbe({"-v", "quiet", "-print_format", "json", "-show_streams", "-select_streams",
                       "a:0", safeArgPath(path)});
  if (!out) return out.error();
  return qualityFromProbe(*out, path);
}

Result<std::string> qualityFromProbe(std::string_view output, const std::string& path) {
  auto doc = parseJson(output);
  if (!doc) return doc.error();
  const json* streams = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("streams");
    if (it != doc->end() && it->is_array()) streams = &*it;
  }
  if (!streams || streams->empty()) return Error::make("no audio streams found in " + path);
  // readAudioQuality asks ffprobe for a:0, so the first entry is the track's first audio stream.
  const json& stream = streams->front();
  std::string codecName = memberText(stream, "codec_name");
  std::string codec = toUpper(codecName);
  std::string bitRate = memberText(stream, "bit_rate");
  std::string kind = toLower(codecName);
  if (kind == "mp3") return fmt::format("{}-{}kbps", codec, snapMP3Bitrate(bitRate));
  if (kind == "flac") {
    std::string bits = memberText(stream, "bits_per_raw_sample");
    // A missing or zero depth is labelled as 16 bits.
    if (bits.empty() || bits == "0") bits = "16";
    return fmt::format("{}-{}bit-{}", codec, bits,
                       sampleRateToKHz(memberText(stream, "sample_rate")));
  }
  // Without a rate, other codecs are labelled by name alone. With one, they share the MP3 table,
  // so 500000 is reported as 320kbps.
  if (bitRate.empty() || bitRate == "0") return codec;
  return fmt::format("{}-{}kbps", codec, snapMP3Bitrate(bitRate));
}

void attachQuality(MusicMetadata& md, const std::string& trackPath) {
  auto quality = readAudioQuality(trackPath);
  // On failure md.Quality keeps its earlier value, and the caller sees no error.
  if (!quality) {
    printLine({"Could not determine audio quality:", quality.error().text()});
    return;
  }
  md.Quality = *quality;
}

}  // namespace tw
