/*
 * Keeps the process-wide loop waits behind one mutex and copies them whole, so a reader never sees
 * half an update.
 */
#include "base/clock.h"

#include <mutex>
#include <thread>

namespace tw {
namespace {

std::mutex intervalsMu;
loopIntervals current;

}  // namespace

loopIntervals intervals() {
  std::lock_guard lock(intervalsMu);
  return current;
}

void setIntervals(const loopIntervals& value) {
  std::lock_guard lock(intervalsMu);
  current = value;
}

void sleepFor(Millis d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace tw
