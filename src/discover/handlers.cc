// The Discover endpoints: each reads its request, calls one function and writes the answer.
#include "discover/discover.h"

namespace tw {

void handleDiscoverSearch(const httpRequest& req, httpResponse& res) {
  std::string q = req.queryValue("q");
  if (q.empty()) return refuse(res, 400, "missing q");
  auto found = discoverSearch(req.queryValue("type"), q);
  if (!found) return refuse(res, 500, found.error().text());
  answerJson(res, *found);
}

}  // namespace tw
