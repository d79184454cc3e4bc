// Threads for the handlers: started as tasks arrive, up to a cap, and ended when they have been
// idle for a while, so that blocked handlers hold threads but idle ones cost none.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tw {

class workerPool {
 public:
  // Starts a thread running the function and lets it go; throws std::system_error when no
  // thread can be started (std::thread's own failure).
  using threadStarter = std::function<void(std::function<void()>)>;
  static void startDetached(std::function<void()> run);

  workerPool(size_t maxThreads, std::chrono::milliseconds idle,
             threadStarter start = startDetached);
  // Runs what was submitted, then waits for every thread to end.
  ~workerPool();
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Queues `task` for the first free thread, starting one when none is free and the cap allows.
  // The task stays queued until a thread takes it: when no thread can be started and none exists,
  // the caller runs the queue itself, so no task is ever lost.
  void submit(std::function<void()> task);

  size_t threads() const;

 private:
  struct state;
  static void work(state& s);
  std::shared_ptr<state> state_;
  threadStarter start_;
};

}  // namespace tw
