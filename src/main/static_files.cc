/*
 * Answers requests for the static folder straight from the table of embedded assets. Asset names
 * carry the folder prefix, so a request path without its leading slash is the lookup key.
 * serveStatic tries the folder listing first, then the lookup, and ends in a 404, a redirect or
 * the file's bytes.
 */
#include "main/static_files.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "main/assets.h"
#include "main/page_format.h"

namespace tw {
namespace {

constexpr std::string_view folder = "static";

// An extension not named here goes out as plain bytes, so a new kind of text asset needs its own
// line.
std::string_view contentType(std::string_view name) {
  std::string ext = extension(name);
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  return "application/octet-stream";
}

// The folder's files by name, each a link relative to the folder.
std::string listing() {
  std::string out =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  std::string prefix = std::string(folder) + "/";
  std::vector<std::string> names;
  for (const auto& asset : embeddedAssets()) {
    if (!startsWith(asset.name, prefix)) continue;
    std::string name(asset.name.substr(prefix.size()));
    // What still holds a slash lies in a subfolder and is not listed: static/a/b.js leaves a/b.js.
    if (name.find('/') == std::string::npos) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  // The link is percent-encoded for the URL first and escaped for the HTML attribute second; the
  // visible name needs only the second.
  for (const auto& name : names)
    out += "<a href=\"" + htmlEscape(urlEncodePath(name)) + "\">" + htmlEscape(name) + "</a>\n";
  return out + "</pre>\n";
}

// A redirect relative to the request's folder, keeping the query.
void localRedirect(const httpRequest& req, httpResponse& res, std::string target) {
  auto q = req.target.find('?');
  if (q != std::string::npos) target += req.target.substr(q);
  res.status = 301;
  res.setHeader("Location", target);
}

}  // namespace

std::optional<std::string_view> embeddedAsset(std::string_view name) {
  for (const auto& asset : embeddedAssets())
    if (asset.name == name) return asset.data;
  return std::nullopt;
}

void serveStatic(const httpRequest& req, httpResponse& res) {
  std::string_view path = req.path;
  if (path == "/" + std::string(folder) + "/") {
    res.setContent(listing(), "text/html; charset=utf-8");
    return;
  }
  bool slash = endsWith(path, "/");
  // For /static/app.js/ (15 characters) this takes 13 from index 1, giving static/app.js.
  std::string name(path.substr(1, path.size() - 1 - (slash ? 1 : 0)));
  auto data = embeddedAsset(name);
  if (!data) return refuse(res, 404, "404 page not found");
  if (slash) {  // a file asked for as a folder
    // From /static/app.js/ the target ../app.js leads back to /static/app.js.
    localRedirect(req, res, "../" + baseName(name));
    return;
  }
  res.setContent(std::string(*data), contentType(name));
}

}  // namespace tw
