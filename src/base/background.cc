#include "base/background.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/task.h"

namespace tw {
namespace {

struct item {
  std::string what;
  std::function<void()> task;
};

// Every lane alive, for the retries of thread starts that failed; taken before a lane's lock.
std::mutex lanesMu;
std::list<std::weak_ptr<backgroundLane::state>>& lanes() {
  static auto* all = new std::list<std::weak_ptr<backgroundLane::state>>;
  return *all;
}
// Set when a lane could not start a thread for a waiting task.
std::atomic<bool> anyStalled{false};

void retryStalled();

}  // namespace

struct backgroundLane::state {
  std::string name;
  size_t cap;
  threadStarter start;
  mutable std::mutex mu;
  std::condition_variable ended;  // a thread of the lane ended
  std::deque<item> queue;         // waiting, in the order submitted
  size_t running = 0;
  bool stopping = false;
  std::list<std::weak_ptr<state>>::iterator registered;

  // Starts a thread for each waiting task while the cap allows; `mu` is held.
  static void fill(const std::shared_ptr<state>& self) {
    state& s = *self;
    while (!s.stopping && s.running < s.cap && !s.queue.empty()) {
      auto first = std::make_shared<item>(std::move(s.queue.front()));
      s.queue.pop_front();
      if (!s.start([self, first] { run(self, std::move(*first)); })) {
        s.queue.push_front(std::move(*first));
        anyStalled = true;
        return;
      }
      s.running++;
    }
  }

  // A thread of the lane: its first task, then the waiting ones until none is left.
  static void run(const std::shared_ptr<state>& self, item it) {
    state& s = *self;
    for (;;) {
      runCatching(it.what, it.task);
      it = item{};  // what the task holds goes before the next one starts
      retryStalled();
      std::lock_guard lock(s.mu);
      if (s.queue.empty() || s.stopping) {
        s.running--;
        s.ended.notify_all();
        return;
      }
      it = std::move(s.queue.front());
      s.queue.pop_front();
    }
  }
};

namespace {

void retryStalled() {
  if (!anyStalled.exchange(false)) return;
  std::lock_guard all(lanesMu);
  for (const auto& weak : lanes()) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      backgroundLane::state::fill(s);
    }
  }
}

}  // namespace

bool startThread(std::function<void()> run) noexcept {
  try {
    std::thread(std::move(run)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

backgroundLane::backgroundLane(std::string name, size_t cap, threadStarter start)
    : state_(std::make_shared<state>()) {
  state_->name = std::move(name);
  state_->cap = cap > 0 ? cap : 1;
  state_->start = std::move(start);
  std::lock_guard all(lanesMu);
  state_->registered = lanes().insert(lanes().end(), state_);
}

backgroundLane::~backgroundLane() {
  {
    std::lock_guard all(lanesMu);
    lanes().erase(state_->registered);
  }
  std::deque<item> dropped;
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->ended.wait(lock, [&] { return state_->running == 0; });
}

void backgroundLane::submit(std::string what, std::function<void()> task,
                            std::function<void()> whenQueued) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->queue.push_back(item{std::move(what), std::move(task)});
    state::fill(state_);
    // Started threads take from the front: anything left ends with this task.
    if (!state_->queue.empty() && whenQueued) whenQueued();
  }
  retryStalled();
}

void backgroundLane::retry() {
  std::lock_guard lock(state_->mu);
  state::fill(state_);
}

const std::string& backgroundLane::name() const { return state_->name; }
size_t backgroundLane::cap() const { return state_->cap; }

size_t backgroundLane::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

size_t backgroundLane::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

backgroundLane& laneFor(work kind) {
  // Never destroyed: their threads may outlive the end of main.
  static auto* fetchJobs = new backgroundLane("fetch jobs", 8);
  static auto* downloadImports = new backgroundLane("imports of completed downloads", 2);
  static auto* batchImport = new backgroundLane("import run", 1);
  static auto* monitor = new backgroundLane("download monitor", 1);
  static auto* setupCheck = new backgroundLane("set-up check", 1);
  switch (kind) {
    case work::fetchJob:
      return *fetchJobs;
    case work::downloadImport:
      return *downloadImports;
    case work::batchImport:
      return *batchImport;
    case work::setupCheck:
      return *setupCheck;
    case work::monitor:
      break;
  }
  return *monitor;
}

}  // namespace tw
