// The HTTP face of the service: the route table, the cleaning of request paths before routing,
// and a server that gives every connection a thread of its own.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "main/page.h"

namespace tw {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// One row of the route table. A pattern ending in "/" matches every path below it, any other
// pattern only that exact path; the longest matching pattern wins, so "/" catches every path
// that nothing else matches. Patterns carry no method: the handlers that care check it.
struct Route {
  std::string pattern;
  Handler handler;
};

// The routes of the service, in the order they are registered.
std::vector<Route> routeTable(std::shared_ptr<const PageTemplate> page);

// The clean form of a request path: rooted, without "//", "." or ".." elements, a trailing
// slash kept ("/a//b/./c/../" gives "/a/b/").
std::string cleanRequestPath(std::string_view path);

// A server answering GET, HEAD, POST, PUT, DELETE, PATCH and OPTIONS through `routes`. A path
// that is not in clean form, or a subtree pattern asked for without its slash, is answered with
// a permanent redirect that keeps the query.
std::unique_ptr<httplib::Server> newServer(std::vector<Route> routes);

// Binds `server` to `addr` ("host:port"; an empty host means every interface, port 0 a free
// port) and returns the bound port. The error reads like "listen tcp :8080: bind: address already
// in use".
Result<int> bindServer(httplib::Server& server, const std::string& addr);

}  // namespace tw
