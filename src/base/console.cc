#include "base/console.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <mutex>

#include "base/file_write.h"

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
  // Line feeds at either end are the blank lines some lines print before or after themselves;
  // any other control character came with a name or an answer and must not start a line.
  size_t first = line.find_first_not_of('\n');
  if (first == std::string_view::npos) first = line.size();
  size_t end = line.find_last_not_of('\n');
  end = end == std::string_view::npos || end < first ? first : end + 1;
  std::string buf(line.substr(0, first));
  buf += escapeControls(line.substr(first, end - first));
  buf.append(line.substr(end));
  buf += '\n';
  std::lock_guard lock(consoleMu);
  // A console that cannot be written to has nowhere to report it.
  (void)writeAll(STDOUT_FILENO, buf, "standard output");
}

void logWrite(std::string_view line) { standardLogger().info("{}", escapeControls(line)); }

void initLogger() { (void)standardLogger(); }

}  // namespace tw
