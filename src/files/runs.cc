// The import runs going on, and what each must not replace. A run notes its placements here so
// that a run beside it (a batch import beside the import of a download, say) never replaces them
// under the rule of replacing an earlier run's files.
#include <mutex>
#include <vector>

#include "files/files.h"

namespace tw {

struct placementRuns {
  std::mutex mu;
  std::vector<placedFiles*> going;  // guarded by mu, with every run's sets

  static placementRuns& get() {
    static placementRuns runs;
    return runs;
  }

  // A new run must keep what the runs already going have placed: they are not earlier runs.
  void start(placedFiles* run) {
    std::lock_guard lock(mu);
    for (const placedFiles* other : going)
      run->meanwhile_.insert(other->own_.begin(), other->own_.end());
    going.push_back(run);
  }

  void end(placedFiles* run) {
    std::lock_guard lock(mu);
    std::erase(going, run);
  }
};

placedFiles::placedFiles(placementRule rule) : rule_(rule) { placementRuns::get().start(this); }

placedFiles::~placedFiles() { placementRuns::get().end(this); }

bool placedFiles::placedHere(dev_t dev, ino_t ino) const {
  std::lock_guard lock(placementRuns::get().mu);
  return own_.count({dev, ino}) > 0;
}

bool placedFiles::placedMeanwhile(dev_t dev, ino_t ino) const {
  std::lock_guard lock(placementRuns::get().mu);
  return meanwhile_.count({dev, ino}) > 0;
}

void placedFiles::add(dev_t dev, ino_t ino) {
  auto& runs = placementRuns::get();
  std::lock_guard lock(runs.mu);
  own_.insert({dev, ino});
  for (placedFiles* run : runs.going) run->meanwhile_.insert({dev, ino});
}

}  // namespace tw
