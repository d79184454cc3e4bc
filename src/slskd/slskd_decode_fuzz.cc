// libFuzzer entry for the decoders of the daemon's answers: the search, the search responses and
// a peer's transfers. No answer may crash them; the responses that decode group into candidate
// folders whose ratings hold, and a transfers answer that is an object of directories always
// decodes, whatever its entries hold.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/console.h"
#include "slskd/slskd.h"

namespace {

// The passed-over entries' log lines would drown the fuzzer's own output.
bool quietLog() {
  tw::initLogger();
  if (auto logger = spdlog::get("tarnwick")) logger->set_level(spdlog::level::off);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = quietLog();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto search = tw::decodeSlskdSearch(input);
  if (search.ok()) (void)tw::slskdSearchIsTerminal(search->State);

  auto responses = tw::decodeSlskdResponses(input);
  if (responses.ok()) {
    auto folders = tw::groupAlbumFolders(*responses);
    for (const auto& folder : folders) {
      if (folder.Files.empty()) std::abort();
      int best = 0;
      for (const auto& f : folder.Files) best = std::max(best, tw::fileQuality(f));
      if (best != folder.Quality) std::abort();
    }
    if (!folders.empty()) (void)tw::qualityLabel(tw::bestAlbumFolder(folders).Quality);
  }

  auto transfers = tw::decodeSlskdUserTransfers(input);
  if (!transfers.ok()) {
    // Only the answer's frame fails it: JSON that is no object (or null), or "directories"
    // that is no list.
    auto doc = tw::parseJson(input);
    if (doc.ok() && (doc->is_object() || doc->is_null())) {
      bool framed = true;
      for (auto it = doc->begin(); doc->is_object() && it != doc->end(); ++it) {
        std::string key = it.key();
        std::transform(key.begin(), key.end(), key.begin(), ::tolower);
        if (key == "directories" && !it->is_array() && !it->is_null()) framed = false;
      }
      if (framed) std::abort();
    }
  }
  return 0;
}
