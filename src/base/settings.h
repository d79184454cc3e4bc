// Settings come from the environment only, read at the moment they are used.
#pragma once

#include <string>

namespace tw {

// The variable's value, or empty text when it is unset.
std::string env(const char* name);
// The variable's value, or `fallback` when it is unset or empty.
std::string envOr(const char* name, const std::string& fallback);

// Base URLs of the web services (no trailing slash) and the MusicBrainz contact URL.
std::string musicbrainzUrl();  // MUSICBRAINZ_URL, default https://musicbrainz.org
std::string coverArtUrl();     // COVERART_URL, default https://coverartarchive.org
std::string lrclibUrl();       // LRCLIB_URL, default https://lrclib.net
std::string musicbrainzContact();  // MUSICBRAINZ_CONTACT

}  // namespace tw
