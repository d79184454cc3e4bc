// Background tasks: a task's body runs to its end whatever a library throws at it, and cleanup
// that must happen on every way out of a scope.
//
//   runCatching("import run", [] { ... });  // an exception ends the task with a log line
//   scopeExit release([] { endRun(); });    // runs however the scope is left
#pragma once

#include <functional>
#include <string_view>
#include <utility>

namespace tw {

// Runs `body`, stopping whatever it throws: the task then ends with the line
// "TASK failed: WHAT" in the standard log. For the outermost frame of a background task, so that
// nothing a library throws ends the process.
void runCatching(std::string_view task, const std::function<void()>& body) noexcept;

// Calls `fn` when the scope ends, whichever way it ends.
template <class F>
class [[nodiscard]] scopeExit {
 public:
  explicit scopeExit(F fn) : fn_(std::move(fn)) {}
  ~scopeExit() { fn_(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace tw
