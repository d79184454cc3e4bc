/*
 * Each handler reads the run state afresh and sends the cache's HTML for it; answerKeptHome
 * instead declines when none is kept.
 */
#include "main/home.h"

namespace tw {

void handleHome(pageCache& pages, const httpRequest&, httpResponse& res) {
  res.setSharedContent(pages.page(readRunState()), "text/html; charset=utf-8");
}

bool answerKeptHome(pageCache& pages, const httpRequest&, httpResponse& res) {
  auto html = pages.kept(readRunState());
  if (!html) return false;
  res.setSharedContent(std::move(html), "text/html; charset=utf-8");
  return true;
}

}  // namespace tw
