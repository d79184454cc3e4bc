// JSON for answers: keys in the order they were set, and "<", ">", "&" inside strings written as
// \u003c, \u003e, \u0026 (so an answer can never be read as markup). Invalid UTF-8 becomes U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tw {

using ojson = nlohmann::ordered_json;

// The value as compact JSON text, without a trailing line feed.
std::string writeJson(const ojson& value);

}  // namespace tw
