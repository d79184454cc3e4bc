// libFuzzer entry for the JSON reader: no input may throw or crash it, a document that reads is
// never nested deeper than the bound, and a document read, written and read again must come back
// as the same value.

#include <cstdlib>

#include "base/json.h"

namespace {

size_t depthOf(const nlohmann::json& v) {
  if (!v.is_array() && !v.is_object()) return 0;
  size_t deepest = 0;
  for (const auto& member : v) deepest = std::max(deepest, depthOf(member));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = tw::parseJson(input);
  if (!doc.ok()) {
    if (doc.error().text().empty()) std::abort();
    return 0;
  }
  if (depthOf(*doc) > tw::kMaxJsonDepth) std::abort();

  std::string written = tw::writeJson(tw::ojson(*doc));
  auto again = tw::parseJson(written);
  if (!again.ok() || *again != *doc) std::abort();
  return 0;
}
