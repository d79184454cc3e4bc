// The home page: the page template rendered with the state of the batch import.
#pragma once

#include "http/http.h"
#include "main/page.h"

namespace tw {

// Renders `tmpl` with the running flag, `version` and the last session. A rendering failure is
// logged as "Template error: ERR"; what was rendered before it is still sent, with status 200.
void handleHome(const PageTemplate& tmpl, const httpRequest& req, httpResponse& res);

}  // namespace tw
