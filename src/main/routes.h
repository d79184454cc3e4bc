// The service's routes: the route table, the cleaning of request paths before routing, and the
// handler that sends every request to its route.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "main/page.h"

namespace tw {

// One row of the route table. A pattern ending in "/" matches every path below it, any other
// pattern only that exact path; the longest matching pattern wins, so "/" catches every path
// that nothing else matches. Patterns carry no method: the handlers that care check it.
struct Route {
  std::string pattern;
  httpHandler handler;
  // Answers at once what needs no work, without blocking; false leaves the request to `handler`.
  httpEarlyHandler early = nullptr;
};

// The routes of the service, in the order they are registered.
std::vector<Route> routeTable(std::shared_ptr<const PageTemplate> page);

// The clean form of a request path: rooted, without "//", "." or ".." elements, a trailing
// slash kept ("/a//b/./c/../" gives "/a/b/").
std::string cleanRequestPath(std::string_view path);

// Whether the Host header `host` ("name", "name:port", "[v6]:port") names this service: empty, an
// IP literal, "localhost", the machine's own host name (whole or its first label), or one of the
// comma-separated names in `allowed` (ALLOWED_HOSTS); letter case and a final dot do not count.
bool knownHostName(std::string_view host, std::string_view allowed);

// The handler that routes every request, whatever its method, through `routes`. A request whose
// Host is a name the service does not know as its own is refused with 403 "unknown host name:
// set ALLOWED_HOSTS". A POST, or a request of any method to a route that makes the service ask
// MusicBrainz or start work (/run, /discover/search, /discover/fetch, /discover/fetch/artist),
// that a browser sent from a page of another origin is refused with 403. A path that is not in
// clean form, or a subtree pattern asked for without its slash, is answered with a permanent
// redirect that keeps the query.
httpHandler routeRequests(std::vector<Route> routes);

// The same routing for the serving thread (httpServer's early handler): the refusals and
// redirects above, and the routes' early answers (the home page as already rendered, the built-in
// files); false for every request that needs its route's handler.
httpEarlyHandler routeEarlyRequests(std::vector<Route> routes);

}  // namespace tw
