#include "base/settings.h"

#include <cstdlib>

namespace tw {
namespace {

std::string baseUrl(const char* name, const char* fallback) {
  std::string v = envOr(name, fallback);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string envOr(const char* name, const std::string& fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

std::string musicbrainzUrl() { return baseUrl("MUSICBRAINZ_URL", "https://musicbrainz.org"); }
std::string coverArtUrl() { return baseUrl("COVERART_URL", "https://coverartarchive.org"); }
std::string lrclibUrl() { return baseUrl("LRCLIB_URL", "https://lrclib.net"); }
std::string musicbrainzContact() {
  return envOr("MUSICBRAINZ_CONTACT", "https://github.com/tarnwick/tarnwick");
}

}  // namespace tw
