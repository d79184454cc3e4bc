// Threads for the handlers: started as tasks arrive, up to a cap, and ended when they have been
// idle for a while, so that blocked handlers hold threads but idle ones cost none. A task never
// runs on the thread that submits it (the serving thread, which must only do I/O).
#pragma once

#include "base/thread_annotations.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/background.h"

namespace tw {

class workerPool {
 public:
  workerPool(size_t maxThreads, std::chrono::milliseconds idle, size_t maxQueued = 4096,
             threadStarter start = startThread);
  // Runs what was queued, then waits for every thread to end.
  ~workerPool();
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Queues `task` for the first free thread, starting one when none is free and the cap allows.
  // Refused (false, the task dropped unrun) when `maxQueued` tasks already wait, or when no
  // thread exists and none can be started: then nothing would ever take it.
  [[nodiscard]] bool submit(std::function<void()> task);

  // Hands the memory freed by the service back to the system soon, on a thread of the pool; for
  // the end of a load that no handler ran for (the trims after idle follow handlers).
  void trimSoon();

  size_t threads() const;

 private:
  struct state;
  static void work(state& s);
  static void trimWhenIdle(state& s);
  std::shared_ptr<state> state_;
  threadStarter start_;
};

}  // namespace tw
