/*
 * Reads settings from environment variables and turns them into URLs, a worker count and wait
 * times. All lookups go through env, which makes unset and empty look the same, so both lead to
 * the default. Numbers must fill the whole value; a value that fails leaves the default or earlier
 * setting in place and is reported to the caller as text. Nothing is cached, so each call sees the
 * environment as it is then.
 */
#include "base/settings.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"

namespace tw {
namespace {

// The fallback is chosen before trimming, so it loses trailing slashes too.
std::string baseUrl(const char* name, const char* fallback) {
  std::string v = envOr(name, fallback);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// Sets `wait` from the variable when it holds a whole number of milliseconds.
void readWait(const char* name, Millis& wait, std::vector<std::string>& ignored) {
  std::string v = env(name);
  if (v.empty()) return;
  long long ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // from_chars stops at the first character it can't use without an error, so "250ms" is caught by
  // comparing `end`; an overflowing number is caught by `ec`, and " 250" fails because blanks
  // aren't skipped.
  if (ec != std::errc() || end != v.data() + v.size() || ms < 0) {
    ignored.push_back("ignoring " + std::string(name) + "=" + quoteQ(v) +
                      ": not a whole number of milliseconds");
    return;
  }
  wait = Millis(ms);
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

// `ignored` is written only for a rejected value and otherwise keeps what it held.
int importWorkers(std::string* ignored) {
  constexpr int kDefault = 4;
  const std::string v = env("IMPORT_WORKERS");
  if (v.empty()) return kDefault;
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1) {
    if (ignored) *ignored = "ignoring IMPORT_WORKERS=" + quoteQ(v) + ": not a whole number from 1 on";
    return kDefault;
  }
  return n;
}

loopIntervals intervalsFromEnv(loopIntervals base, std::vector<std::string>& ignored) {
  readWait("TARNWICK_MUSICBRAINZ_PAGE_MS", base.musicBrainzPage, ignored);
  readWait("TARNWICK_SEARCH_POLL_MS", base.searchPoll, ignored);
  readWait("TARNWICK_SEARCH_DEADLINE_MS", base.searchDeadline, ignored);
  readWait("TARNWICK_MONITOR_PASS_MS", base.monitorPass, ignored);
  return base;
}

}  // namespace tw
