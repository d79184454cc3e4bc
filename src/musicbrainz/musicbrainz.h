// The MusicBrainz web service (version 2, JSON), as every part of the service reads it.
// Base URL: MUSICBRAINZ_URL; User-Agent "tarnwick/1.0 (" + MUSICBRAINZ_CONTACT + ")".
#pragma once

#include <string>

#include "base/error.h"
#include "base/http_client.h"

namespace tw {

// "tarnwick/1.0 (CONTACT)".
std::string musicbrainzUserAgent();

// GET of the base URL followed by `pathAndQuery`, with the User-Agent header. Transport errors
// are returned unchanged; the caller judges the status.
Result<HttpResponse> musicbrainzGet(const std::string& pathAndQuery);

// The search text "release:\"ALBUM\" AND artist:\"ARTIST\"", each double quote inside the values
// preceded by a backslash.
std::string releaseSearchQuery(const std::string& artist, const std::string& album);

// The URL of the recording search for a track's file stem:
// BASE/ws/2/recording/?query=recording%3A%22STEM%22&fmt=json (the stem quoted as by %q).
std::string recordingSearchUrl(const std::string& stem);

}  // namespace tw
