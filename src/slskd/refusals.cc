// How the daemon's refusals and a daemon out of reach read, for every request of the client.
#include <fmt/format.h>

#include "base/text.h"
#include "slskd/slskd.h"

namespace tw {

Error slskdStatusError(std::string_view what, const outgoingResponse& resp) {
  // Both mean the key: a missing or unknown one is 401, one without the role for a route 403.
  if (resp.status == 401 || resp.status == 403)
    return Error::make(
        fmt::format("slskd refused the API key ({}): check SLSKD_API_KEY", resp.status));
  return Error::make(fmt::format("{} ({}): {}", what, resp.status, trimSpace(resp.body)));
}

Error slskdTransportError(std::string_view baseURL, Error cause) {
  return wrap(std::move(cause), fmt::format("cannot reach slskd at {}", baseURL));
}

}  // namespace tw
