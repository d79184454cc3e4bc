// libFuzzer entry for the ID3v2 tag parser: any input must parse or fail cleanly, and a parsed
// tag must survive being written and read again with the same frames.

#include <cstdlib>

#include "media/id3v2.h"

using namespace tw::id3v2;

namespace {

bool sameFrames(const std::vector<Frame>& a, const std::vector<Frame>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].id != b[i].id || a[i].status != b[i].status || a[i].format != b[i].format ||
        a[i].body != b[i].body)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (audioOffset(input) > tagLength(input)) std::abort();
  auto tag = parseTag(input);
  if (!tag) return 0;
  for (const auto& f : tag->frames) (void)frameContent(f, tag->version, 64);

  putPicture(*tag, "Cover", pictureFrame("image/png", "Cover", "\x89PNG"));
  auto rendered = renderTag(*tag);
  if (!rendered) return 0;
  auto again = parseTag(*rendered);
  if (!again || again->version != tag->version) std::abort();
  // Text frames come first; apart from that the order is kept.
  std::vector<Frame> expected;
  for (bool text : {true, false}) {
    for (const auto& f : tag->frames) {
      bool isText = f.id[0] == 'T' && f.id != "TXXX";
      if (isText == text) expected.push_back(f);
    }
  }
  if (!sameFrames(again->frames, expected)) std::abort();
  if (audioOffset(*rendered) != rendered->size()) std::abort();
  return 0;
}
