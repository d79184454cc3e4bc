#include "base/console.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <mutex>

#include "base/file_write.h"
#include "base/held_output.h"

namespace tw {
namespace {

std::mutex consoleMu;

std::shared_ptr<spdlog::logger> makeLogger() {
  auto logger = spdlog::stderr_logger_mt("tarnwick");
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
  logger->flush_on(spdlog::level::trace);
  return logger;
}

spdlog::logger& standardLogger() {
  static std::shared_ptr<spdlog::logger> logger = makeLogger();
  return *logger;
}

}  // namespace

void consoleWrite(std::string_view line) {
  if (heldOutput* held = outputHolder()) return held->hold(STDOUT_FILENO, std::string(line) + '\n');
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  std::lock_guard lock(consoleMu);
  // A console that cannot be written to has nowhere to report it.
  (void)writeAll(STDOUT_FILENO, buf, "standard output");
}

void logWrite(std::string_view line) { standardLogger().info("{}", line); }

void initLogger() { (void)standardLogger(); }

}  // namespace tw
