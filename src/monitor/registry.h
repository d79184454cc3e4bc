// The monitor's own access to the registry of pending downloads.
#pragma once

#include "monitor/monitor.h"

namespace tw {

// Removes `pd` from the registry: the download pending under its MBID, unless that is another
// download registered since.
void removePendingDownload(const pendingDownload& pd);

}  // namespace tw
