#include "http/worker_pool.h"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tw {

struct workerPool::state {
  std::mutex mu;
  std::condition_variable wake;   // a task was queued, or the pool ends
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> tasks;
  size_t maxThreads;
  size_t maxQueued;
  std::chrono::milliseconds idle;
  size_t threads = 0;      // started and not ended
  size_t idleThreads = 0;  // waiting for a task
  bool stopping = false;
  std::chrono::steady_clock::time_point trimmed;  // when memory was last handed back
};

workerPool::workerPool(size_t maxThreads, std::chrono::milliseconds idle, size_t maxQueued,
                       threadStarter start)
    : state_(std::make_shared<state>()), start_(std::move(start)) {
  state_->maxThreads = maxThreads > 0 ? maxThreads : 1;
  state_->maxQueued = maxQueued > 0 ? maxQueued : 1;
  state_->idle = idle;
}

workerPool::~workerPool() {
  state& s = *state_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.wake.notify_all();
  // The threads take every queued task before they end; a queue without threads is refused.
  s.ended.wait(lock, [&] { return s.threads == 0; });
}

void workerPool::work(state& s) {
  std::unique_lock lock(s.mu);
  // Hands the memory that the handlers freed back to the system once none is running: the
  // allocator keeps it otherwise, in the arenas of the threads that used it, long after a burst
  // of requests. At most once a second; a thread that ends idle tries again.
  auto trimWhenIdle = [&] {
    bool busy = !s.tasks.empty() || s.threads > s.idleThreads + 1;
    auto now = std::chrono::steady_clock::now();
    if (busy || now - s.trimmed < std::chrono::seconds(1)) return;
    s.trimmed = now;
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
  };
  for (;;) {
    if (!s.tasks.empty()) {
      auto task = std::move(s.tasks.front());
      s.tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      trimWhenIdle();
      continue;
    }
    if (s.stopping) break;
    s.idleThreads++;
    bool woken = s.wake.wait_for(lock, s.idle, [&] { return !s.tasks.empty() || s.stopping; });
    s.idleThreads--;
    if (!woken) {  // idle too long
      trimWhenIdle();
      // A task queued while the lock was given up for the trim counted on this thread.
      if (!s.tasks.empty()) continue;
      break;
    }
  }
  s.threads--;
  s.ended.notify_all();
}

bool workerPool::submit(std::function<void()> task) {
  state& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.tasks.size() >= s.maxQueued) return false;
  // More tasks than idle threads to take them: one more thread, unless the cap is reached (then
  // the next thread to finish its task takes it).
  bool more = s.tasks.size() + 1 > s.idleThreads && s.threads < s.maxThreads;
  if (more) {
    // Started under the lock, so that a thread that cannot start leaves no task to undo.
    if (start_([st = state_] { work(*st); })) {
      s.threads++;
    } else if (s.threads == 0) {
      return false;
    }
  }
  s.tasks.push_back(std::move(task));
  if (s.idleThreads > 0) s.wake.notify_one();
  return true;
}

void workerPool::trimSoon() {
  (void)submit([st = state_] {
    {
      std::lock_guard lock(st->mu);
      st->trimmed = std::chrono::steady_clock::now();
    }
    ::malloc_trim(0);
  });
}

size_t workerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace tw
