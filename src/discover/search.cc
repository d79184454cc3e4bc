// The Discover search: releases or artists for a search text, as the page shows them.
#include "base/console.h"
#include "base/text.h"
#include "discover/discover.h"

namespace tw {
namespace {

template <class T>
Result<ojson> answered(const char* kind, const Result<std::optional<std::vector<T>>>& list) {
  if (!list) {
    logFormat("[discover] {} search error: {}", kind, list.error().text());
    return list.error();
  }
  logFormat("[discover] {} search returned {} results", kind, *list ? (*list)->size() : 0);
  return toJson(*list);
}

}  // namespace

Result<ojson> discoverSearch(const std::string& type, const std::string& q) {
  std::string t = type.empty() ? "release" : type;
  logFormat("[discover] search: type={} q={}", t, quoteQ(q));
  if (t == "artist") return answered("artist", searchMBArtists(q));
  return answered("release", searchMBReleases(q));
}

}  // namespace tw
