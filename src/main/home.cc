#include "main/home.h"

namespace tw {

void handleHome(pageCache& pages, const httpRequest&, httpResponse& res) {
  res.setSharedContent(pages.page(readRunState()), "text/html; charset=utf-8");
}

}  // namespace tw
