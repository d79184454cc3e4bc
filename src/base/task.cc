#include "base/task.h"

#include <exception>
#include <string>

#include "base/console.h"

namespace tw {
namespace {

void logFailure(std::string_view task, std::string_view what) noexcept {
  try {
    logWrite(std::string(task) + " failed: " + std::string(what));
  } catch (...) {
    // Out of memory even for the line: the task still ends quietly instead of the process.
  }
}

}  // namespace

void runCatching(std::string_view task, const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    logFailure(task, e.what());
  } catch (...) {
    logFailure(task, "unknown exception");
  }
}

}  // namespace tw
