// One peer's downloads as the monitor reads them: with a deadline for the whole request, and the
// daemon's "nothing listed" told apart from a failure.
#include <fmt/format.h>

#include "base/text.h"
#include "slskd/slskd.h"

namespace tw {

Result<slskdPeerTransfers> readSlskdTransfers(const std::string& username, Millis deadline) {
  // Bounded as a whole: a daemon that trickles its answer must not hold the monitor's pass.
  auto resp = slskdDo("GET", "/api/v0/transfers/downloads/" + slskdPathSegment(username),
                      std::nullopt, static_cast<long>(deadline.count()));
  if (!resp) return resp.error();
  if (resp->status == 404 && resp->body.empty()) return slskdPeerTransfers{};
  if (resp->status != 200)
    return Error::make(
        fmt::format("slskd transfers ({}): {}", resp->status, trimSpace(resp->body)));
  auto transfers = decodeSlskdUserTransfers(resp->body);
  if (!transfers) return transfers.error();
  return slskdPeerTransfers{true, std::move(transfers->Directories)};
}

}  // namespace tw
