// Reading the MusicBrainz records out of a decoded answer (used by the queries).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "discover/discover.h"

namespace tw {

// Each reads the member `key` of the object `obj`. A missing or null member leaves `out` as it is
// (empty); a member of another type is the decoding error "PATH: expected a string, found 7",
// PATH being `where` + "." + `key` (list elements with their index: "releases[3].title").
Error readText(const nlohmann::json& obj, const char* key, const std::string& where,
               std::string* out);
Error readInt(const nlohmann::json& obj, const char* key, const std::string& where, long long* out);

// The list under `key`: absent when the member is missing or null.
Error readReleases(const nlohmann::json& obj, const char* key,
                   std::optional<std::vector<mbRelease>>* out);
Error readArtists(const nlohmann::json& obj, const char* key,
                  std::optional<std::vector<mbArtist>>* out);
Error readReleaseGroups(const nlohmann::json& obj, const char* key,
                        std::optional<std::vector<mbReleaseGroup>>* out);

// The error for a value of the wrong type at the top of an answer: "expected " + `expected` +
// ", found an array" (see jsonTypeError).
Error wrongType(const nlohmann::json& value, const std::string& expected);

}  // namespace tw
