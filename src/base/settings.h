// Settings come from the environment only, read at the moment they are used.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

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

// How many albums a batch import works on at once: IMPORT_WORKERS, a whole number from 1 on,
// default 4. With 1 an import does one thing at a time, lyrics look-ups included. A value that is
// no such number keeps the default and is described in `*ignored` when given
// ("ignoring IMPORT_WORKERS=\"many\": not a whole number from 1 on").
int importWorkers(std::string* ignored = nullptr);

// `base` with each background wait that the environment sets replaced, in whole milliseconds:
// TARNWICK_MUSICBRAINZ_PAGE_MS, TARNWICK_SEARCH_POLL_MS, TARNWICK_SEARCH_DEADLINE_MS and
// TARNWICK_MONITOR_PASS_MS. Read once at start-up, so that tests of the whole program can shorten
// the waits. A value that is not such a number keeps the wait as it was and is described in
// `ignored` ("ignoring TARNWICK_MONITOR_PASS_MS=\"soon\": not a whole number of milliseconds").
loopIntervals intervalsFromEnv(loopIntervals base, std::vector<std::string>& ignored);

}  // namespace tw
