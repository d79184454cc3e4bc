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
};

// The routes of the service, in the order they are registered.
std::vector<Route> routeTable(std::shared_ptr<const PageTemplate> page);

// The clean form of a request path: rooted, without "//", "." or ".." elements, a trailing
// slash kept ("/a//b/./c/../" gives "/a/b/").
std::string cleanRequestPath(std::string_view path);

// The handler that routes every request, whatever its method, through `routes`. A POST that a
// browser sent from a page of another origin is refused with 403. A path that is not in clean
// form, or a subtree pattern asked for without its slash, is answered with a permanent redirect
// that keeps the query.
httpHandler routeRequests(std::vector<Route> routes);

}  // namespace tw
