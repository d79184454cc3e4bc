#include "base/console.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tw {
namespace {

std::mutex consoleMu;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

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
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  std::lock_guard lock(consoleMu);
  writeAll(STDOUT_FILENO, buf.data(), buf.size());
}

void logWrite(std::string_view line) { standardLogger().info("{}", line); }

void initLogger() { (void)standardLogger(); }

}  // namespace tw
