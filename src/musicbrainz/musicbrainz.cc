#include "musicbrainz/musicbrainz.h"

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

Result<HttpResponse> musicbrainzGet(const std::string& pathAndQuery) {
  return httpGet(musicbrainzUrl() + pathAndQuery, {{"User-Agent", musicbrainzUserAgent()}});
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
