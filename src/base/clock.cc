#include "base/clock.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tw {
namespace {

std::mutex intervalsMu;
loopIntervals current;

void overrideFromEnvironment(const char* name, Millis& value) {
  const char* text = std::getenv(name);
  if (!text || !*text) return;
  char* end = nullptr;
  errno = 0;
  long long ms = std::strtoll(text, &end, 10);
  if (errno == 0 && *end == '\0' && ms >= 0) value = Millis(ms);
}

}  // namespace

loopIntervals intervals() {
  loopIntervals v;
  {
    std::lock_guard lock(intervalsMu);
    v = current;
  }
  overrideFromEnvironment("TARNWICK_MB_PAGE_PAUSE_MS", v.musicBrainzPage);
  overrideFromEnvironment("TARNWICK_SEARCH_POLL_MS", v.searchPoll);
  overrideFromEnvironment("TARNWICK_SEARCH_DEADLINE_MS", v.searchDeadline);
  overrideFromEnvironment("TARNWICK_MONITOR_INTERVAL_MS", v.monitorPass);
  return v;
}

void setIntervals(const loopIntervals& value) {
  std::lock_guard lock(intervalsMu);
  current = value;
}

void sleepFor(Millis d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace tw
