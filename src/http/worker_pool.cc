#include "http/worker_pool.h"

#include <malloc.h>

#include <deque>
#include <thread>

namespace tw {

struct workerPool::state {
  mutex mu;
  condVar wake;   // a task was queued, or the pool ends
  condVar ended;  // a thread ended
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  // Set before any thread starts, never changed after.
  size_t maxThreads;
  size_t maxQueued;
  std::chrono::milliseconds idle;
  size_t threads GUARDED_BY(mu) = 0;      // started and not ended
  size_t idleThreads GUARDED_BY(mu) = 0;  // waiting for a task
  bool stopping GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point trimmed GUARDED_BY(mu);  // when memory was last handed back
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
  mutexLock lock(s.mu);
  s.stopping = true;
  s.wake.notifyAll();
  // The threads take every queued task before they end; a queue without threads is refused.
  while (s.threads != 0) s.ended.wait(lock);
}

// Hands the memory that the handlers freed back to the system once none is running: the
// allocator keeps it otherwise, in the arenas of the threads that used it, long after a burst of
// requests. At most once a second; a thread that ends idle tries again.
void workerPool::trimWhenIdle(state& s) REQUIRES(s.mu) {
  bool busy = !s.tasks.empty() || s.threads > s.idleThreads + 1;
  auto now = std::chrono::steady_clock::now();
  if (busy || now - s.trimmed < std::chrono::seconds(1)) return;
  s.trimmed = now;
  s.mu.unlock();
  ::malloc_trim(0);
  s.mu.lock();
}

void workerPool::work(state& s) {
  mutexLock lock(s.mu);
  for (;;) {
    if (!s.tasks.empty()) {
      auto task = std::move(s.tasks.front());
      s.tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      trimWhenIdle(s);
      continue;
    }
    if (s.stopping) break;
    s.idleThreads++;
    const auto deadline = std::chrono::steady_clock::now() + s.idle;
    bool woken = true;
    while (s.tasks.empty() && !s.stopping) {
      if (!s.wake.waitUntil(lock, deadline)) {
        woken = !s.tasks.empty() || s.stopping;
        break;
      }
    }
    s.idleThreads--;
    if (!woken) {  // idle too long
      trimWhenIdle(s);
      // A task queued while the lock was given up for the trim counted on this thread.
      if (!s.tasks.empty()) continue;
      break;
    }
  }
  s.threads--;
  s.ended.notifyAll();
}

bool workerPool::submit(std::function<void()> task) {
  state& s = *state_;
  mutexLock lock(s.mu);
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
  if (s.idleThreads > 0) s.wake.notifyOne();
  return true;
}

void workerPool::trimSoon() {
  (void)submit([st = state_] {
    {
      mutexLock lock(st->mu);
      st->trimmed = std::chrono::steady_clock::now();
    }
    ::malloc_trim(0);
  });
}

size_t workerPool::threads() const {
  mutexLock lock(state_->mu);
  return state_->threads;
}

}  // namespace tw
