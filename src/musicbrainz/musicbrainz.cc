/*
 * Sends GET requests to MusicBrainz and builds the search texts and URLs for it. Each attempt of
 * musicbrainzGet holds a musicbrainzTurn of its own; after a 503 it pauses through
 * musicbrainzRetryPause and then waits for a fresh turn.
 */
#include "musicbrainz/musicbrainz.h"

#include "base/clock.h"
#include "base/console.h"
#include "base/settings.h"
#include "base/text.h"

namespace tw {
namespace {

std::string backslashQuotes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string musicbrainzUserAgent() { return "tarnwick/1.0 (" + musicbrainzContact() + ")"; }

bool musicbrainzRateLimited(std::string_view body) {
  return body.find("exceeding the allowable rate limit") != std::string_view::npos;
}

void musicbrainzRetryPause(std::string_view what, int attempt) {
  Millis pause = intervals().musicBrainzRetry;
  logFormat("[musicbrainz] {} declined for the rate (try {}/{}); asking again in {} ms", what,
            attempt, musicbrainzTries, pause.count());
  sleepFor(pause);
}

Result<outgoingResponse> musicbrainzGet(const std::string& pathAndQuery) {
  for (int attempt = 1;; attempt++) {
    // The turn ends when the lambda returns, before the retry pause below, so other threads can
    // send their requests in the meantime.
    Result<outgoingResponse> resp = [&] {
      musicbrainzTurn turn;
      return httpGet(musicbrainzUrl() + pathAndQuery, {{"User-Agent", musicbrainzUserAgent()}});
    }();
    // The attempt is checked before pausing, so the third 503 is returned at once: three tries,
    // two pauses.
    if (!resp || resp->status != 503 || attempt == musicbrainzTries) return resp;
    musicbrainzRetryPause(pathAndQuery, attempt);
  }
}

std::string releaseSearchQuery(const std::string& artist, const std::string& album) {
  return "release:\"" + backslashQuotes(album) + "\" AND artist:\"" + backslashQuotes(artist) +
         "\"";
}

std::string recordingSearchUrl(const std::string& stem) {
  return musicbrainzUrl() + "/ws/2/recording/?query=" + urlEncode("recording:" + quoteQ(stem)) +
         "&fmt=json";
}

}  // namespace tw
