// libFuzzer entry for the decoders of the daemon's answers: the search, the search responses and
// a peer's transfers. No answer may crash them; the responses that decode group into candidate
// folders whose ratings hold, and a transfers answer that is an object of directories always
// decodes, whatever its entries hold. Each decoder gives what its reference decoder (the shared
// JSON reader's document, then the records) gives: the same records or the same error.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/console.h"
#include "slskd/reference_decode.h"
#include "slskd/slskd.h"

namespace {

bool same(const tw::slskdSearch& a, const tw::slskdSearch& b) {
  return a.ID == b.ID && a.State == b.State;
}

bool same(const std::vector<tw::slskdPeerResponse>& a, const std::vector<tw::slskdPeerResponse>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Username != b[i].Username || a[i].Files.size() != b[i].Files.size()) return false;
    for (size_t j = 0; j < a[i].Files.size(); j++) {
      const auto &x = a[i].Files[j], &y = b[i].Files[j];
      if (x.Filename != y.Filename || x.Size != y.Size || x.Extension != y.Extension ||
          x.BitRate != y.BitRate || x.SampleRate != y.SampleRate || x.BitDepth != y.BitDepth ||
          x.Attributes.size() != y.Attributes.size())
        return false;
      for (size_t k = 0; k < x.Attributes.size(); k++) {
        if (x.Attributes[k].Type != y.Attributes[k].Type ||
            x.Attributes[k].Value != y.Attributes[k].Value)
          return false;
      }
    }
  }
  return true;
}

bool same(const tw::slskdUserTransfers& a, const tw::slskdUserTransfers& b) {
  if (a.Directories.size() != b.Directories.size()) return false;
  for (size_t i = 0; i < a.Directories.size(); i++) {
    const auto &x = a.Directories[i], &y = b.Directories[i];
    if (x.Directory != y.Directory || x.Files.size() != y.Files.size()) return false;
    for (size_t j = 0; j < x.Files.size(); j++) {
      const auto &f = x.Files[j], &g = y.Files[j];
      if (f.Filename != g.Filename || f.LocalFilename != g.LocalFilename || f.State != g.State ||
          f.Size != g.Size)
        return false;
    }
  }
  return true;
}

// Aborts unless both decoders gave the same records or the same error.
template <class T>
void agree(const tw::Result<T>& ours, const tw::Result<T>& reference) {
  if (ours.ok() != reference.ok()) std::abort();
  if (ours.ok() ? !same(*ours, *reference) : ours.error().text() != reference.error().text())
    std::abort();
}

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
  agree(search, tw::reference::referenceDecodeSlskdSearch(input));
  if (search.ok()) (void)tw::slskdSearchIsTerminal(search->State);

  auto responses = tw::decodeSlskdResponses(input);
  agree(responses, tw::reference::referenceDecodeSlskdResponses(input));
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
  agree(transfers, tw::reference::referenceDecodeSlskdUserTransfers(input));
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
