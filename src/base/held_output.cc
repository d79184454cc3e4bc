/*
 * Keeps each thread's current holder in a thread-local pointer.
 */
#include "base/held_output.h"

namespace tw {
namespace {

// Not owned: reset it before the holder is destroyed.
thread_local heldOutput* holderOfThread = nullptr;

}  // namespace

void holdOutput(heldOutput* holder) { holderOfThread = holder; }

heldOutput* outputHolder() { return holderOfThread; }

}  // namespace tw
