#include "main/routes.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/settings.h"
#include "base/text.h"
#include "discover/discover.h"
#include "importer/importer.h"
#include "main/health.h"
#include "main/home.h"
#include "main/page_format.h"
#include "main/static_files.h"

namespace tw {
namespace {

// The path as a URL path: the bytes a path may hold unescaped stay, every other byte is %XX.
std::string escapePath(std::string_view path) {
  static constexpr std::string_view keep = "-_.~$&+,/:;=@";
  std::string out;
  for (char c : path) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void redirect(const httpRequest& req, httpResponse& res, std::string_view path) {
  std::string location = escapePath(path);
  if (auto q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
  res.status = 301;
  res.setHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD")
    res.setContent("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n",
                   "text/html; charset=utf-8");
}

bool isSubtree(std::string_view pattern) { return endsWith(pattern, "/"); }

// The route whose pattern matches `path` best: the exact pattern, else the longest subtree.
const Route* match(const std::vector<Route>& routes, std::string_view path) {
  const Route* best = nullptr;
  for (const auto& r : routes) {
    bool hit = isSubtree(r.pattern) ? startsWith(path, r.pattern) : path == r.pattern;
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

bool hasPattern(const std::vector<Route>& routes, std::string_view pattern) {
  for (const auto& r : routes)
    if (r.pattern == pattern) return true;
  return false;
}

// The routes that make the service send requests or start work, whatever the method.
bool startsOutsideWork(std::string_view path) {
  return path == "/run" || path == "/discover/search" || path == "/discover/fetch" ||
         path == "/discover/fetch/artist" || path == "/discover/fetch/cancel" ||
         path == "/discover/fetch/clear";
}

// Routes `req`. With `early` (on a serving thread) only what needs no work is answered: the
// refusals, the redirects, and the routes that can answer at once; false for everything else.
bool dispatch(const std::vector<Route>& routes, const httpRequest& req, httpResponse& res,
              bool early) {
  // A page of another site whose name was made to point at this machine sends its requests as
  // same-origin ones: only names this service knows as its own are served.
  if (!knownHostName(req.header("Host"), env("ALLOWED_HOSTS"))) {
    refuse(res, 403, "unknown host name: set ALLOWED_HOSTS");
    return true;
  }
  std::string path = cleanRequestPath(req.path);
  // Every POST starts something (an import, a download), and so does every request to a route
  // that asks MusicBrainz or starts a job: a page of another site must not.
  if ((req.method == "POST" || startsOutsideWork(path)) && crossOrigin(req)) {
    refuse(res, 403, "cross-origin request refused");
    return true;
  }
  // "/static" names the folder: send the browser to it when only the subtree is routed.
  if (!hasPattern(routes, path) && hasPattern(routes, path + "/")) {
    redirect(req, res, path + "/");
    return true;
  }
  if (path != req.path) {
    redirect(req, res, path);
    return true;
  }
  if (const Route* r = match(routes, path)) {
    if (early) return r->early && r->early(req, res);
    r->handler(req, res);
    return true;
  }
  refuse(res, 404, "404 page not found");
  return true;
}

}  // namespace

bool knownHostName(std::string_view host, std::string_view allowed) {
  if (host.empty()) return true;
  std::string name;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string literal(host.substr(1, close - 1));
    in6_addr v6;
    return inet_pton(AF_INET6, literal.c_str(), &v6) == 1;
  }
  auto colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos)
    return false;
  name = toLower(host.substr(0, colon));
  in_addr v4;
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return true;
  auto bare = [](std::string n) {
    n = toLower(trimSpace(n));
    if (endsWith(n, ".")) n.pop_back();
    return n;
  };
  name = bare(name);
  if (name.empty()) return false;
  if (name == "localhost") return true;
  char own[256] = {};
  if (gethostname(own, sizeof own - 1) == 0 && own[0] != '\0') {
    std::string mine = bare(own);
    if (name == mine || name == mine.substr(0, mine.find('.'))) return true;
  }
  for (size_t start = 0; start <= allowed.size();) {
    size_t comma = std::min(allowed.find(',', start), allowed.size());
    std::string entry = bare(std::string(allowed.substr(start, comma - start)));
    if (!entry.empty() && entry == name) return true;
    start = comma + 1;
  }
  return false;
}

std::vector<Route> routeTable(std::shared_ptr<const PageTemplate> page) {
  auto pages = std::make_shared<pageCache>(std::move(page));
  httpHandler home = [pages](const httpRequest& req, httpResponse& res) {
    handleHome(*pages, req, res);
  };
  httpEarlyHandler keptHome = [pages](const httpRequest& req, httpResponse& res) {
    return answerKeptHome(*pages, req, res);
  };
  httpEarlyHandler staticFile = [](const httpRequest& req, httpResponse& res) {
    serveStatic(req, res);
    return true;
  };
  return {
      {"/static/", serveStatic, staticFile},
      {"/", home, keptHome},
      {"/run", handleRun},
      {"/run/status", handleRunStatus},
      {"/discover/search", handleDiscoverSearch},
      {"/discover/fetch", handleDiscoverFetch},
      {"/discover/fetch/artist", handleDiscoverFetchArtist},
      {"/discover/fetch/status", handleDiscoverFetchStatus},
      {"/discover/fetch/list", handleDiscoverFetchList, answerKeptFetchList},
      {"/discover/fetch/clear", handleDiscoverFetchClear},
      {"/discover/fetch/cancel", handleDiscoverFetchCancel},
      {"/health", handleHealth},
  };
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string clean = cleanPath(path[0] == '/' ? std::string(path) : "/" + std::string(path));
  if (endsWith(path, "/") && clean != "/") clean += '/';
  return clean;
}

httpHandler routeRequests(std::vector<Route> routes) {
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
  return [table](const httpRequest& req, httpResponse& res) { dispatch(*table, req, res, false); };
}

httpEarlyHandler routeEarlyRequests(std::vector<Route> routes) {
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
  return [table](const httpRequest& req, httpResponse& res) {
    return dispatch(*table, req, res, true);
  };
}

}  // namespace tw
