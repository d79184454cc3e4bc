// JSON for answers: keys in the order they were set, and "<", ">", "&" inside strings written as
// \u003c, \u003e, \u0026 (so an answer can never be read as markup). Invalid UTF-8 becomes U+FFFD.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {

using ojson = nlohmann::ordered_json;

// The value as compact JSON text, without a trailing line feed. A placeholder of parseJson is
// written as the number it holds.
std::string writeJson(const ojson& value);

// Reads a JSON document from an outside program or service. Bytes that are not valid UTF-8 become
// U+FFFD first (one stray Latin-1 byte must not make a whole answer unreadable), and so does an
// escaped surrogate that is not half of a pair ("\ud83d x"). A document that does not parse
// gives an error worded as a JSON decoder says it: "unexpected end of JSON input", or "invalid
// character 'x' " and what was expected where it stopped ("looking for beginning of value",
// "after object key", "after top-level value", ...); bytes after the value, a NUL byte among
// them, are such an error.
//
// A number beyond the range of a double (1e999) does not make the document unreadable: it stays
// in the document as a placeholder holding its text, and only reading it as a number fails, as
// a decoder fails on the member it was filling:
//   auto size = readJsonInteger(file["size"], "size");
//   // "json: cannot unmarshal number 1e999 into size"
Result<nlohmann::json> parseJson(std::string_view text);

// The syntax check of parseJson alone: its error for `text`, or empty when `text` is one JSON
// value (with white space around it).
std::string jsonSyntaxError(std::string_view text);

// A number of a parsed document. A null reads as 0 (a decoder leaves the member as it was);
// another kind of value fails with "json: cannot unmarshal string into INTO", a number that does
// not fit with "json: cannot unmarshal number 1e999 into INTO" (integers: also 1.5, or beyond 64
// bits).
Result<double> readJsonNumber(const nlohmann::json& v, std::string_view into);
Result<int64_t> readJsonInteger(const nlohmann::json& v, std::string_view into);
// A number's text, a placeholder's included; empty when `v` is no number.
std::string jsonNumberText(const nlohmann::json& v);

}  // namespace tw
