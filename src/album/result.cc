/*
 * Answers questions about an album's steps by walking the albumSteps table, so a step added there
 * with its status field is covered here without further change.
 */
#include <cstdlib>

#include "album/album.h"

namespace tw {

bool AlbumResult::HasWarnings() const {
  for (const auto& step : albumSteps)
    if (step.Status && (this->*step.Status).Failed()) return true;
  return false;
}

const stepEntry& stepOf(albumStep step) {
  for (const auto& entry : albumSteps)
    if (entry.Step == step) return entry;
  std::abort();  // every step has its entry
}

const stepEntry* findStep(std::string_view name) {
  for (const auto& entry : albumSteps)
    if (entry.Name == name) return &entry;
  return nullptr;
}

}  // namespace tw
