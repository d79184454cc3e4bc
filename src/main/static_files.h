// The file server over the embedded "static" folder, mounted at /static/.
#pragma once

#include "http/http.h"

namespace tw {

// Serves the embedded file named by the request path without its leading "/" (so /static/app.js
// is static/app.js), the folder /static/ as a listing of its files, anything else as 404.
// The files carry no modification time, so no Last-Modified is sent.
void serveStatic(const httpRequest& req, httpResponse& res);

}  // namespace tw
