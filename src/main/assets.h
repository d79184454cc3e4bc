// The page's files, compiled into the program from web/ at build time.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tw {

struct Asset {
  std::string_view name;  // path below web/, e.g. "index.html.tmpl" or "static/app.js"
  std::string_view data;
};

const std::vector<Asset>& embeddedAssets();

// The embedded file of that name, if there is one.
std::optional<std::string_view> embeddedAsset(std::string_view name);

}  // namespace tw
