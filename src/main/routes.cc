#include "main/routes.h"

#include <fmt/format.h>

#include "base/fs.h"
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

void dispatch(const std::vector<Route>& routes, const httpRequest& req, httpResponse& res) {
  // Every POST starts something (an import, a download): a page of another site must not.
  if (req.method == "POST" && crossOrigin(req))
    return refuse(res, 403, "cross-origin request refused");
  std::string path = cleanRequestPath(req.path);
  // "/static" names the folder: send the browser to it when only the subtree is routed.
  if (!hasPattern(routes, path) && hasPattern(routes, path + "/"))
    return redirect(req, res, path + "/");
  if (path != req.path) return redirect(req, res, path);
  if (const Route* r = match(routes, path)) return r->handler(req, res);
  refuse(res, 404, "404 page not found");
}

}  // namespace

std::vector<Route> routeTable(std::shared_ptr<const PageTemplate> page) {
  auto pages = std::make_shared<pageCache>(std::move(page));
  httpHandler home = [pages](const httpRequest& req, httpResponse& res) {
    handleHome(*pages, req, res);
  };
  return {
      {"/static/", serveStatic},
      {"/", home},
      {"/run", handleRun},
      {"/run/status", handleRunStatus},
      {"/discover/search", handleDiscoverSearch},
      {"/discover/fetch", handleDiscoverFetch},
      {"/discover/fetch/artist", handleDiscoverFetchArtist},
      {"/discover/fetch/status", handleDiscoverFetchStatus},
      {"/discover/fetch/list", handleDiscoverFetchList},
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
  return [table](const httpRequest& req, httpResponse& res) { dispatch(*table, req, res); };
}

}  // namespace tw
