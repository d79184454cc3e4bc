// The slskd REST client: one request routine and the operations the fetch and the monitor use.
#include <fmt/format.h>

#include "base/clock.h"
#include "base/settings.h"
#include "base/text.h"
#include "slskd/slskd.h"

namespace tw {
namespace {

// "<what> (<status>): <trimmed body>", the failure of an answer with an unexpected status.
Error statusError(std::string_view what, const HttpResponse& resp) {
  return slskdStatusError(what, resp);
}

std::string userPath(const std::string& username) {
  return "/api/v0/transfers/downloads/" + urlEncodePath(username);
}

}  // namespace

std::string slskdBaseURL() {
  std::string url = env("SLSKD_URL");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<HttpResponse> slskdDo(const std::string& method, const std::string& endpoint,
                             const std::optional<ojson>& body) {
  std::string base = slskdBaseURL();
  if (base.empty()) return Error::make("SLSKD_URL is not configured");
  HttpRequest req;
  req.method = method;
  req.url = base + endpoint;
  if (std::string key = env("SLSKD_API_KEY"); !key.empty())
    req.headers.emplace_back("X-API-Key", key);
  if (body) {
    req.body = writeJson(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = httpDo(req);
  if (!resp) return slskdTransportError(base, resp.error());
  return resp;
}

Result<std::string> createSlskdSearch(const std::string& searchText) {
  ojson body = ojson::object();
  body["fileLimit"] = 10000;
  body["filterResponses"] = true;
  body["maximumPeerQueueLength"] = 1000;
  body["minimumPeerUploadSpeed"] = 0;
  body["responseLimit"] = 100;
  body["searchText"] = searchText;
  body["timeout"] = 15000;
  auto resp = slskdDo("POST", "/api/v0/searches", body);
  if (!resp) return resp.error();
  if (resp->status != 200 && resp->status != 201) return statusError("slskd search failed", *resp);
  auto search = decodeSlskdSearch(resp->body);
  if (!search) return search.error();
  return std::move(search->ID);
}

bool slskdSearchIsTerminal(std::string_view state) {
  for (std::string_view word : {"Completed", "TimedOut", "Errored", "Cancelled"}) {
    if (state.find(word) != std::string_view::npos) return true;
  }
  return false;
}

Result<std::vector<slskdPeerResponse>> pollSlskdSearch(const std::string& id, const logFunc& logf) {
  const loopIntervals waits = intervals();
  const auto deadline = steadyNow() + waits.searchDeadline;
  for (;;) {
    auto resp = slskdDo("GET", "/api/v0/searches/" + id);
    if (!resp) return resp.error();
    // Read whatever the status: an answer that is no search ends the wait with the reader's error.
    auto search = decodeSlskdSearch(resp->body);
    if (!search) return search.error();
    logf("Search state: " + search->State);
    if (slskdSearchIsTerminal(search->State)) return fetchSlskdResponses(id, logf);
    if (steadyNow() > deadline) {
      logf("Poll deadline reached, fetching current results");
      return fetchSlskdResponses(id, logf);
    }
    sleepFor(waits.searchPoll);
  }
}

Result<std::vector<slskdPeerResponse>> fetchSlskdResponses(const std::string& id,
                                                           const logFunc& logf) {
  auto resp = slskdDo("GET", "/api/v0/searches/" + id + "/responses");
  if (!resp) return resp.error();
  if (resp->status != 200) return statusError("fetching responses failed", *resp);
  auto responses = decodeSlskdResponses(resp->body);
  if (!responses) return wrap(responses.error(), "decoding responses");
  logf(fmt::format("Fetched {} peer responses", responses->size()));
  return std::move(*responses);
}

void deleteSlskdSearch(const std::string& id) { (void)slskdDo("DELETE", "/api/v0/searches/" + id); }

Error queueSlskdDownload(const albumFolder& folder) {
  ojson files = ojson::array();
  for (const auto& f : folder.Files) {
    ojson one = ojson::object();
    one["filename"] = f.Filename;
    one["size"] = f.Size;
    files.push_back(std::move(one));
  }
  auto resp = slskdDo("POST", userPath(folder.Username), files);
  if (!resp) return resp.error();
  if (resp->status != 200 && resp->status != 201)
    return statusError("slskd download request failed", *resp);
  return {};
}

Result<std::vector<slskdTransferDir>> getSlskdTransfers(const std::string& username) {
  auto resp = slskdDo("GET", userPath(username));
  if (!resp) return resp.error();
  if (resp->status != 200) return statusError("slskd transfers", *resp);
  auto transfers = decodeSlskdUserTransfers(resp->body);
  if (!transfers) return transfers.error();
  return std::move(transfers->Directories);
}

}  // namespace tw
