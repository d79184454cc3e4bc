// libFuzzer entry for the reading of the daemon's answer to a download request: no input may
// throw or crash it, and an answer that lists nothing names no file either.

#include <cstdlib>

#include "slskd/slskd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto answer = tw::decodeSlskdEnqueueAnswer(input);
  if (answer.ok() && !answer->Listed && (!answer->Enqueued.empty() || !answer->Failed.empty()))
    std::abort();
  return 0;
}
