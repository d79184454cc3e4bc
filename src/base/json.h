// JSON for answers: keys in the order they were set, and "<", ">", "&" inside strings written as
// \u003c, \u003e, \u0026 (so an answer can never be read as markup). Invalid UTF-8 becomes U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {

using ojson = nlohmann::ordered_json;

// The value as compact JSON text, without a trailing line feed.
std::string writeJson(const ojson& value);

// Reads a JSON document from an outside program or service. Bytes that are not valid UTF-8 become
// U+FFFD first (one stray Latin-1 byte must not make a whole answer unreadable). A document that
// does not parse gives an error worded as a JSON decoder says it: "unexpected end of JSON input",
// or "invalid character 'x' " and what was expected where it stopped ("looking for beginning of
// value", "after object key", "after top-level value", ...).
Result<nlohmann::json> parseJson(std::string_view text);

}  // namespace tw
