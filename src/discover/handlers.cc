// The Discover endpoints: each reads its request, calls one function and writes the answer.
#include "discover/discover.h"
#include "jobs/jobs.h"

namespace tw {

void handleDiscoverSearch(const httpRequest& req, httpResponse& res) {
  std::string q = req.queryValue("q");
  if (q.empty()) return refuse(res, 400, "missing q");
  auto found = discoverSearch(req.queryValue("type"), q);
  if (!found) return refuse(res, 500, found.error().text());
  answerJson(res, *found);
}

void handleDiscoverFetch(const httpRequest& req, httpResponse& res) {
  if (req.method != "POST") return refuse(res, 405, "POST only");
  auto fetch = readReleaseFetch(req.body);
  if (!fetch) return refuse(res, 400, "id, artist and album are required");
  startReleaseFetch(*fetch);
  answerJson(res, {{"id", fetch->ID}});
}

void handleDiscoverFetchArtist(const httpRequest& req, httpResponse& res) {
  if (req.method != "POST") return refuse(res, 405, "POST only");
  auto fetch = readArtistFetch(req.body);
  if (!fetch) return refuse(res, 400, "id and name are required");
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
  answerJson(res, toJson(listFetchItems()));
}

}  // namespace tw
