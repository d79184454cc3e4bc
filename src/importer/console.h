// The batch import's lines: the run's and each album's on the console, and the album steps' in
// between. Private to the importer (and its tests).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "album/album.h"
#include "base/held_output.h"

namespace tw {

// What the batch import reports besides the album steps.
class batchReporter : public albumReporter {
 public:
  virtual void runStarting() {}
  // In move mode, the import folder and the library lie on different file systems: no file can
  // be moved into the library.
  virtual void libraryOnAnotherFileSystem() {}
  // The album folder `dir`, the import folder's entry `name`, is about to go through the steps.
  virtual void albumStarting(const std::string& name, const std::string& dir) {
    (void)name, (void)dir;
  }
  // The folder could not be listed; it makes no report.
  virtual void scanFailed(const std::string& dir, const Error& err) { (void)dir, (void)err; }
  virtual void runFinished() {}
};

// The console of a batch import: "=== Starting Import ===", "===== Album: NAME =====", a
// progress line before every step ("→ Cleaning album tags:") and a line for every failure.
// Albums imported at once on different threads share it: each thread's album is its own.
class consoleReporter : public batchReporter {
 public:
  void runStarting() override;
  void libraryOnAnotherFileSystem() override;
  void albumStarting(const std::string& name, const std::string& dir) override;
  void scanFailed(const std::string& dir, const Error& err) override;
  void runFinished() override;

  void stepStarting(const stepEntry& step) override;
  void stepFinished(const stepEntry& step, const Error& err, const AlbumResult& result) override;
  void placing(placement what) override;
  void placementFailed(placement what, const std::string& path, const Error& err) override;

 private:
  static thread_local std::string dir_;  // the album folder this thread works on
};

// One album's output, held back while albums are imported at once and written out whole when
// the album's turn comes, so that the console reads as if the albums had run one by one.
class outputBlock : public heldOutput {
 public:
  void hold(int fd, std::string_view bytes) override;
  // Writes what was held, to each descriptor in the order it came, and forgets it.
  void release();

 private:
  std::vector<std::pair<int, std::string>> pieces_;  // runs of bytes for one descriptor
};

}  // namespace tw
