// Cancelling a peer's downloads at the daemon.
#include <fmt/format.h>

#include <set>

#include "base/text.h"
#include "slskd/slskd.h"

namespace tw {

// Lists the peer's transfers and sends a DELETE for each one whose full remote name is among
// `files`. A failed cancel does not stop the loop; the first error is kept and returned at the
// end. No match at all counts as success.
Error cancelSlskdDownloads(const std::string& username, const std::vector<slskdFile>& files) {
  auto listed = readSlskdTransfers(username, Millis(30000));
  if (!listed) return listed.error();
  std::set<std::string> wanted;
  for (const slskdFile& f : files) wanted.insert(f.Filename);
  Error first;
  for (const slskdTransferDir& dir : listed->Directories) {
    for (const slskdTransferFile& f : dir.Files) {
      // The request addresses a transfer by its ID, so an entry without one cannot be cancelled.
      if (f.ID.empty() || !wanted.count(f.Filename)) continue;
      auto resp = slskdDo("DELETE",
                          "/api/v0/transfers/downloads/" + slskdPathSegment(username) + "/" +
                              slskdPathSegment(f.ID) + "?remove=true",
                          std::nullopt, 30000);
      Error err;
      if (!resp)
        err = resp.error();
      else if (resp->status != 200 && resp->status != 204)
        err =
            Error::make(fmt::format("slskd cancel ({}): {}", resp->status, trimSpace(resp->body)));
      if (err && !first) first = err;
    }
  }
  return first;
}

}  // namespace tw
