// JSON for answers: keys in the order they were set, and "<", ">", "&" inside strings written as
// \u003c, \u003e, \u0026 (so an answer can never be read as markup). Invalid UTF-8 becomes U+FFFD.
#pragma once

#include <cstddef>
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

// The deepest nesting of arrays and objects that parseJson reads; no answer of a peer comes near.
inline constexpr size_t kMaxJsonDepth = 128;

// Reads a JSON document from an outside program or service. Bytes that are not valid UTF-8 become
// U+FFFD first (one stray Latin-1 byte must not make a whole answer unreadable), and so does an
// escaped surrogate that is not half of a pair ("\ud83d x"). A document that does not parse
// fails with one of:
//   "empty document, no JSON value"
//   "JSON cut short after 16 bytes"           (it ends inside a value)
//   "invalid JSON at byte 7 ('x')"            (where reading stopped, and the character there)
//   "JSON nested deeper than 128 levels at byte 129"  (refused before anything is built)
// bytes after the value, a NUL byte among them, and a byte order mark are invalid JSON too.
//
// A number beyond the range of a double (1e999) does not make the document unreadable: it stays
// in the document as a placeholder holding its text, and only reading it as a number fails:
//   auto size = readJsonInteger(file["size"], "files[2].size");
//   // "files[2].size: expected an integer, found 1e999 (out of range)"
Result<nlohmann::json> parseJson(std::string_view text);

// Whether `t` is one number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumberToken(std::string_view t);

// A value of the wrong kind: "PATH: expected EXPECTED, found KIND" ("files[2].size: expected an
// integer, found a string"), without "PATH: " when `path` is empty. KIND is "a string", "an
// object", "an array", "a boolean", "null", or a number's own text ("1.5", "1e999 (out of
// range)"), as jsonKindText gives it.
Error jsonTypeError(std::string_view path, std::string_view expected, const nlohmann::json& v);
std::string jsonKindText(const nlohmann::json& v);

// A number of a parsed document. A null reads as 0 (the member stays as it was); another kind of
// value fails with jsonTypeError, and so does a number that does not fit (integers: also 1.5, or
// beyond 64 bits, "found 9223372036854775808 (out of range)").
Result<double> readJsonNumber(const nlohmann::json& v, std::string_view path);
Result<int64_t> readJsonInteger(const nlohmann::json& v, std::string_view path);
// A number's text, a placeholder's included; empty when `v` is no number.
std::string jsonNumberText(const nlohmann::json& v);

}  // namespace tw
