// libFuzzer entry for what the probes make of ffprobe's output and of the texts in it: the date,
// sample rate and bit rate normalisation, the tags and the quality label. None may crash; the
// normalisations keep to the forms they promise.

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "metadata/metadata.h"

namespace {

constexpr int kBitrates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string date = tw::parseDate(text);
  if (tw::parseDate(date) != date) std::abort();  // a normalised date stays as it is
  if (!endsWith(tw::sampleRateToKHz(text), "kHz")) std::abort();
  if (std::find(std::begin(kBitrates), std::end(kBitrates), tw::snapMP3Bitrate(text)) ==
      std::end(kBitrates))
    std::abort();

  // The same input as a probe's whole output.
  tw::MusicMetadata md = tw::tagsFromProbe(text);
  if (md.Year != md.Date.substr(0, md.Date.size() >= 4 ? 4 : 0)) std::abort();
  (void)tw::qualityFromProbe(text, "t.flac");
  return 0;
}
