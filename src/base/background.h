// Background work: the one owner of the threads the service starts besides the serving one.
// Work goes into lanes, each with a cap on how many of its tasks run at once; the rest wait in
// the lane's queue, in the order they came, and a task never runs on the thread that submitted
// it, not even when the system cannot start a thread (it then waits until a thread can start).
//
//   runInBackground(work::fetchJob, "release fetch " + id, [job] { ... },
//                   [job] { job->appendLog("Waiting for a free slot…"); });
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tw {

// Starts a detached thread running `run`; false when the system cannot start one (`run` is then
// dropped without running). Every thread of the service is started through one of these.
using threadStarter = std::function<bool(std::function<void()>)>;
bool startThread(std::function<void()> run) noexcept;

// A queue of background tasks run by at most `cap` threads at once. Each thread is started for a
// task and takes the next waiting one when done, so a lane holds no thread while it has no work.
class backgroundLane {
 public:
  backgroundLane(std::string name, size_t cap, threadStarter start = startThread);
  // Drops the tasks still waiting and waits for the running ones to end.
  ~backgroundLane();
  backgroundLane(const backgroundLane&) = delete;
  backgroundLane& operator=(const backgroundLane&) = delete;

  // Queues `task`, named `what` in the line logged when it throws (runCatching). When it cannot
  // start at once (`cap` tasks running, or no thread to be had), `whenQueued` is called before
  // this returns and before the task starts; it runs with the lane's lock held, so it must not
  // use the lane (a log line is what it is for).
  void submit(std::string what, std::function<void()> task,
              std::function<void()> whenQueued = nullptr);

  // Tries again to start threads for waiting tasks that found none. Done on every submit and
  // whenever a task of any lane ends; exposed for tests.
  void retry();

  const std::string& name() const;
  size_t cap() const;
  size_t running() const;  // tasks running (each on a thread of its own)
  size_t waiting() const;

  struct state;

 private:
  std::shared_ptr<state> state_;
};

// The kinds of background work, each with a lane of its own.
enum class work {
  fetchJob,        // a release or artist fetch: 8 at once
  downloadImport,  // the import of a completed download: 2 at once
  batchImport,     // the import run of the Run button: 1 (a second one is refused before)
  monitor,         // the download monitor's loop: 1, for the life of the process
  setupCheck,      // the start-up check of the slskd daemon: 1
};

backgroundLane& laneFor(work kind);

inline void runInBackground(work kind, std::string what, std::function<void()> task,
                            std::function<void()> whenQueued = nullptr) {
  laneFor(kind).submit(std::move(what), std::move(task), std::move(whenQueued));
}

}  // namespace tw
