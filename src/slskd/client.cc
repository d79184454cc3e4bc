// The slskd REST client: one request routine and the operations the fetch and the monitor use.
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/clock.h"
#include "base/settings.h"
#include "base/text.h"
#include "slskd/slskd.h"

namespace tw {
namespace {

// "<what> (<status>): <trimmed body>", the failure of an answer with an unexpected status.
Error statusError(std::string_view what, const outgoingResponse& resp) {
  return slskdStatusError(what, resp);
}

std::string userPath(const std::string& username) {
  return "/api/v0/transfers/downloads/" + slskdPathSegment(username);
}

std::string searchPath(const std::string& id) { return "/api/v0/searches/" + slskdPathSegment(id); }

// Each poll of a search, and its stop, is one short request: a daemon that trickles its answer
// must not hold the fetch.
constexpr long kPollDeadlineMs = 30000;

// How often a request the daemon was too busy for is sent in all.
constexpr int kBusyTries = 6;

// "2 s", or "150 ms" for a wait that is no whole number of seconds.
std::string waitText(Millis d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// slskdDo, repeated while the daemon answers 429: since 0.24 it refuses a search or a download
// request while others of the kind are being processed. The pause doubles each time, so that six
// tries span about a minute; the last answer is returned whatever it is.
Result<outgoingResponse> slskdDoUnlessBusy(const std::string& method, const std::string& endpoint,
                                       const ojson& body, const logFunc& logf) {
  Millis pause = intervals().slskdRetry;
  for (int attempt = 1;; attempt++) {
    auto resp = slskdDo(method, endpoint, body);
    if (!resp || resp->status != 429 || attempt == kBusyTries) return resp;
    logf(fmt::format("slskd is busy (429): trying again in {} (try {} of {})", waitText(pause),
                     attempt + 1, kBusyTries));
    sleepFor(pause);
    pause *= 2;
  }
}

// The last element of a peer's file name, whichever separator it uses.
std::string baseName(const std::string& remote) {
  size_t k = remote.find_last_of("/\\");
  return k == std::string::npos ? remote : remote.substr(k + 1);
}

void ignoreLine(const std::string&) {}

}  // namespace

std::string slskdApiKey() {
  std::string key = env("SLSKD_API_KEY");
  if (size_t k = key.rfind(';'); k != std::string::npos) key.erase(0, k + 1);
  return key;
}

std::string slskdPathSegment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  return urlEncodePath(value);
}

std::string slskdBaseURL() {
  std::string url = env("SLSKD_URL");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<outgoingResponse> slskdDo(const std::string& method, const std::string& endpoint,
                             const std::optional<ojson>& body, long deadlineMs) {
  std::string base = slskdBaseURL();
  if (base.empty()) return Error::make("SLSKD_URL is not configured");
  outgoingRequest req;
  req.method = method;
  req.url = base + endpoint;
  req.deadlineMs = deadlineMs;
  if (std::string key = slskdApiKey(); !key.empty()) req.headers.emplace_back("X-API-Key", key);
  if (body) {
    req.body = writeJson(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = httpDo(req);
  if (!resp) return slskdTransportError(base, resp.error());
  return resp;
}

Result<std::string> createSlskdSearch(const std::string& searchText) {
  return createSlskdSearch(searchText, ignoreLine);
}

Result<std::string> createSlskdSearch(const std::string& searchText, const logFunc& logf) {
  ojson body = ojson::object();
  body["fileLimit"] = 10000;
  body["filterResponses"] = true;
  body["maximumPeerQueueLength"] = 1000;
  body["minimumPeerUploadSpeed"] = 0;
  body["responseLimit"] = 100;
  body["searchText"] = searchText;
  // The daemon reads "searchTimeout" (milliseconds without a response before the search ends);
  // "timeout" is what older clients sent.
  body["searchTimeout"] = 15000;
  body["timeout"] = 15000;
  auto resp = slskdDoUnlessBusy("POST", "/api/v0/searches", body, logf);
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

Result<std::vector<slskdPeerResponse>> pollSlskdSearch(const std::string& id, const logFunc& logf,
                                                       const stopFunc& cancelled) {
  const loopIntervals waits = intervals();
  const std::string path = searchPath(id);
  auto poll = [&]() -> Result<std::string> {
    auto resp = slskdDo("GET", path, std::nullopt, kPollDeadlineMs);
    if (!resp) return resp.error();
    // Read whatever the status: an answer that is no search ends the wait with the reader's error.
    auto search = decodeSlskdSearch(resp->body);
    if (!search) return search.error();
    logf("Search state: " + search->State);
    return std::move(search->State);
  };

  // While the daemon keeps the search queued behind its running ones, the deadline moves on, up
  // to ten deadlines from now.
  const auto start = steadyNow();
  const auto latest = start + 10 * waits.searchDeadline;
  auto deadline = start + waits.searchDeadline;
  for (;;) {
    if (cancelled && cancelled()) {
      (void)slskdDo("PUT", path, std::nullopt, kPollDeadlineMs);
      return Error::make("cancelled");
    }
    auto state = poll();
    if (!state) return state.error();
    if (slskdSearchIsTerminal(*state)) return fetchSlskdResponses(id, logf);
    const auto now = steadyNow();
    if (state->find("Queued") != std::string::npos)
      deadline = std::min(now + waits.searchDeadline, latest);
    if (now > deadline) break;
    sleepFor(waits.searchPoll);
  }

  // The daemon saves a search's responses only when it completes: stop it, and read them once
  // the stop has gone through.
  logf("Poll deadline reached, fetching current results");
  auto stop = slskdDo("PUT", path, std::nullopt, kPollDeadlineMs);
  if (!stop) return stop.error();
  logf("Search stopped at the deadline; waiting for it to complete");
  const auto stopBound = steadyNow() + waits.searchStop;
  for (;;) {
    auto state = poll();
    if (!state) return state.error();
    if (state->find("Completed") != std::string::npos) break;
    if (steadyNow() > stopBound) {
      logf(fmt::format(
          "Search still not completed {} after the stop; reading its responses as they stand",
          waitText(waits.searchStop)));
      break;
    }
    sleepFor(waits.searchPoll);
  }
  return fetchSlskdResponses(id, logf);
}

Result<std::vector<slskdPeerResponse>> fetchSlskdResponses(const std::string& id,
                                                           const logFunc& logf) {
  auto resp = slskdDo("GET", searchPath(id) + "/responses");
  if (!resp) return resp.error();
  if (resp->status != 200) return statusError("fetching responses failed", *resp);
  auto responses = decodeSlskdResponses(resp->body);
  if (!responses) return wrap(responses.error(), "decoding responses");
  logf(fmt::format("Fetched {} peer responses", responses->size()));
  return std::move(*responses);
}

void deleteSlskdSearch(const std::string& id) { (void)slskdDo("DELETE", searchPath(id)); }

Error queueSlskdDownload(const albumFolder& folder) {
  auto queued = queueSlskdDownload(folder, ignoreLine);
  return queued ? Error() : queued.error();
}

Result<slskdQueued> queueSlskdDownload(const albumFolder& folder, const logFunc& logf) {
  ojson files = ojson::array();
  for (const auto& f : folder.Files) {
    ojson one = ojson::object();
    one["filename"] = f.Filename;
    one["size"] = f.Size;
    files.push_back(std::move(one));
  }
  auto resp = slskdDoUnlessBusy("POST", userPath(folder.Username), files, logf);
  if (!resp) return resp.error();
  if (resp->status != 200 && resp->status != 201)
    return statusError("slskd download request failed", *resp);

  // The daemon answers 201 even when it refused some of the files.
  slskdQueued out;
  auto answer = decodeSlskdEnqueueAnswer(resp->body);
  if (!answer) {
    logf("The answer to the download request was not understood (" + answer.error().text() +
         "); waiting for every file");
  }
  if (!answer || !answer->Listed) {
    out.Enqueued = folder.Files;
    return out;
  }
  std::set<std::string> queued(answer->Enqueued.begin(), answer->Enqueued.end());
  std::map<std::string, std::string> reasons;
  for (const auto& [name, reason] : answer->Failed) {
    if (!name.empty() && !reason.empty()) reasons[name] = reason;
  }
  for (const auto& f : folder.Files) {
    if (queued.count(f.Filename)) {
      out.Enqueued.push_back(f);
      continue;
    }
    auto why = reasons.find(f.Filename);
    out.Refused.push_back(baseName(f.Filename) +
                          (why == reasons.end() ? "" : " (" + why->second + ")"));
  }
  if (!out.Refused.empty()) {
    logf(fmt::format("The peer refused {} of {} files: {}", out.Refused.size(), folder.Files.size(),
                     fmt::join(out.Refused, ", ")));
  }
  return out;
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
