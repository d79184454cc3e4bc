// The Discover endpoints: each reads its request, calls one function and writes the answer.
#include <atomic>

#include "discover/discover.h"
#include "jobs/jobs.h"

namespace tw {

namespace {

// Searches waiting for MusicBrainz at once. Each takes its turn there, one a second, so more
// would only hold request threads; the excess is told at once.
constexpr int maxSearchesInFlight = 8;
std::atomic<int> searchesInFlight{0};

struct searchSlot {
  bool taken = searchesInFlight.fetch_add(1) < maxSearchesInFlight;
  ~searchSlot() { searchesInFlight.fetch_sub(1); }
};

}  // namespace

void handleDiscoverSearch(const httpRequest& req, httpResponse& res) {
  std::string q = req.queryValue("q");
  if (q.empty()) return refuse(res, 400, "missing q");
  searchSlot slot;
  if (!slot.taken) return refuse(res, 503, "too many searches at once; try again shortly");
  auto found = discoverSearch(req.queryValue("type"), q);
  if (!found) return refuse(res, 500, found.error().text());
  answerJson(res, *found);
}

void handleDiscoverFetch(const httpRequest& req, httpResponse& res) {
  if (req.method != "POST") return refuse(res, 405, "POST only");
  auto fetch = readReleaseFetch(req.body);
  if (!fetch) return refuse(res, 400, fetch.error().text());
  startReleaseFetch(*fetch);
  answerJson(res, {{"id", fetch->ID}});
}

void handleDiscoverFetchArtist(const httpRequest& req, httpResponse& res) {
  if (req.method != "POST") return refuse(res, 405, "POST only");
  auto fetch = readArtistFetch(req.body);
  if (!fetch) return refuse(res, 400, fetch.error().text());
  startArtistFetch(*fetch);
  answerJson(res, {{"id", fetch->ID}});
}

void handleDiscoverFetchStatus(const httpRequest& req, httpResponse& res) {
  std::string id = req.queryValue("id");
  if (id.empty()) return refuse(res, 400, "missing id");
  auto job = findFetchEntry(id);
  if (!job) return refuse(res, 404, "not found");
  answerJson(res, toJson(job->snapshot()));
}

void handleDiscoverFetchList(const httpRequest&, httpResponse& res) {
  res.status = 200;
  res.setSharedContent(fetchListAnswer(), "application/json");
}

bool answerKeptFetchList(const httpRequest&, httpResponse& res) {
  auto body = keptFetchListAnswer();
  if (!body) return false;
  res.status = 200;
  res.setSharedContent(std::move(body), "application/json");
  return true;
}

}  // namespace tw
