// libFuzzer entry for the reading of beets' import log: no text may crash it, and a log that
// holds a skip line still does with more lines after it.

#include <cstdlib>
#include <string>

#include "metadata/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string log(reinterpret_cast<const char*>(data), size);
  auto skipped = tw::beetsLogTextHasSkip(log);
  if (!skipped.ok() || !*skipped) return 0;
  auto more = tw::beetsLogTextHasSkip(log + "\nimport started\n");
  if (!more.ok() || !*more) std::abort();
  return 0;
}
