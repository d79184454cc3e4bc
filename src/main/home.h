// The home page: the page template rendered with the state of the batch import.
#pragma once

#include "http/http.h"
#include "main/page_cache.h"

namespace tw {

// The page template rendered with the running flag, `version` and the last session, from `pages`.
// A rendering failure is logged as "Template error: ERR"; what was rendered before it is still
// sent, with status 200.
void handleHome(pageCache& pages, const httpRequest& req, httpResponse& res);

// The same answer when the page for the state now is rendered already; false (nothing set)
// when it must be rendered first.
bool answerKeptHome(pageCache& pages, const httpRequest& req, httpResponse& res);

}  // namespace tw
