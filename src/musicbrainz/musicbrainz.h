// The MusicBrainz web service (version 2, JSON), as every part of the service reads it.
// Base URL: MUSICBRAINZ_URL; User-Agent "tarnwick/1.0 (" + MUSICBRAINZ_CONTACT + ")".
//
// MusicBrainz serves about one request per second to one client and answers 503 beyond. Every
// request the service sends it, from any thread, takes a musicbrainzTurn first: one request at a
// time, the next starting intervals().musicBrainzPage after the previous one ended, the first at
// once. A 503 is asked again after intervals().musicBrainzRetry, up to musicbrainzTries in all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace tw {

// "tarnwick/1.0 (CONTACT)".
std::string musicbrainzUserAgent();

// Holds the process's one turn to talk to MusicBrainz for its life: the constructor blocks until
// the previous request has ended (or has hung for longer than a stall limit of 30 s, after which
// the next may go) and the pause after it is over; the destructor ends the turn.
class musicbrainzTurn {
 public:
  musicbrainzTurn();
  ~musicbrainzTurn();
  musicbrainzTurn(const musicbrainzTurn&) = delete;
  musicbrainzTurn& operator=(const musicbrainzTurn&) = delete;

 private:
  uint64_t id_;
};

// How often one request is sent when MusicBrainz answers 503 to it.
constexpr int musicbrainzTries = 3;

// Whether the answer says MusicBrainz declined the request for its rate (status 503, or for a
// caller that sees only the body, MusicBrainz's rate-limit message in it).
bool musicbrainzRateLimited(std::string_view body);

// Logs that try `attempt` of `what` was declined for the rate, and waits before the next try.
void musicbrainzRetryPause(std::string_view what, int attempt);

// GET of the base URL followed by `pathAndQuery`, with the User-Agent header, in its turn. A 503
// is sent again (musicbrainzTries in all); the last answer is returned. Transport errors are
// returned unchanged; the caller judges the status.
Result<outgoingResponse> musicbrainzGet(const std::string& pathAndQuery);

// The search text "release:\"ALBUM\" AND artist:\"ARTIST\"", each double quote inside the values
// preceded by a backslash.
std::string releaseSearchQuery(const std::string& artist, const std::string& album);

// The URL of the recording search for a track's file stem:
// BASE/ws/2/recording/?query=recording%3A%22STEM%22&fmt=json (the stem quoted as by %q).
std::string recordingSearchUrl(const std::string& stem);

}  // namespace tw
