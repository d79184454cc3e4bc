// The one turn to talk to MusicBrainz that every thread of the process waits for.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "musicbrainz/musicbrainz.h"

namespace tw {
namespace {

using steadyClock = std::chrono::steady_clock;

// A request that has not ended after this long no longer holds the others back.
constexpr auto stallLimit = std::chrono::seconds(30);

std::mutex turnMu;
std::condition_variable turnEnded;
uint64_t lastTurn = 0;
uint64_t holder = 0;                // the turn in progress, 0 when none
steadyClock::time_point heldSince;  // when it began
steadyClock::time_point nextStart;  // the earliest start of the next turn (the epoch: at once)

}  // namespace

musicbrainzTurn::musicbrainzTurn() {
  Millis pace = intervals().musicBrainzPage;
  std::unique_lock lock(turnMu);
  for (;;) {
    auto now = steadyNow();
    if (holder != 0) {
      if (now < heldSince + stallLimit) {
        turnEnded.wait_until(lock, heldSince + stallLimit);
        continue;
      }
      // Counted as ended at the limit; its late end changes nothing.
      holder = 0;
      nextStart = heldSince + stallLimit + pace;
    }
    if (now < nextStart) {
      auto wait = std::chrono::ceil<Millis>(nextStart - now);
      lock.unlock();
      sleepFor(wait);
      lock.lock();
      continue;
    }
    id_ = ++lastTurn;
    holder = id_;
    heldSince = now;
    return;
  }
}

musicbrainzTurn::~musicbrainzTurn() {
  Millis pace = intervals().musicBrainzPage;
  std::lock_guard lock(turnMu);
  if (holder != id_) return;
  holder = 0;
  nextStart = steadyNow() + pace;
  turnEnded.notify_all();
}

}  // namespace tw
