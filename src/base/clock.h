// The waits of the background loops (the pace of MusicBrainz requests, polls of a Soulseek search,
// passes of the download monitor). Their lengths are process-wide settings with the service's
// defaults; tests shorten them, and the loops run the same code either way.
#pragma once

#include <chrono>

namespace tw {

using Millis = std::chrono::milliseconds;

struct loopIntervals {
  // Between two requests to MusicBrainz, from the end of one to the start of the next, whichever
  // threads send them (the pages of a listing included).
  Millis musicBrainzPage{1000};
  Millis searchPoll{2000};       // between two polls of a Soulseek search
  Millis searchDeadline{30000};  // how long a search is polled before its results are taken
  Millis monitorPass{15000};     // between two passes of the download monitor
  Millis slskdRetry{2000};       // the first pause before asking a busy slskd again (doubles)
  Millis searchStop{15000};      // how long a search stopped at its deadline is awaited
  // Before MusicBrainz is asked again after it answered 503.
  Millis musicBrainzRetry{2000};
};

// The settings in force. Safe from any thread.
loopIntervals intervals();
// Replaces the settings; for tests, before the loops that read them start.
void setIntervals(const loopIntervals& value);

// Blocks the calling thread for `d` (nothing for zero or less).
void sleepFor(Millis d);

// A monotonic clock for deadlines.
inline std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace tw
