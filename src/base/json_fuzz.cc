// libFuzzer entry for the JSON reader: no input may throw or crash it, its syntax check must
// agree with the parser on every input, and a document read, written and read again must come
// back as the same value.

#include <cstdlib>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = tw::parseJson(input);
  bool syntaxOk = tw::jsonSyntaxError(input).empty();
  if (doc.ok() != syntaxOk) std::abort();
  if (!doc.ok()) return 0;

  std::string written = tw::writeJson(tw::ojson(*doc));
  auto again = tw::parseJson(written);
  if (!again.ok() || *again != *doc) std::abort();
  return 0;
}
