#include "base/console.h"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "base/file_write.h"
#include "base/held_output.h"
#include "base/text.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::minutes reportEvery{1};

// The lines one channel could not write: counted, and reported on the other channel at most
// once a minute (the first loss at once). The caller holds the channel's lock.
class lostLines {
 public:
  // Counts one lost line; the report to write on the other channel when one is due.
  std::optional<std::string> lose(std::string_view what, const Error& err) {
    lost_++;
    auto now = Clock::now();
    if (reported_ && now - lastReport_ < reportEvery) return std::nullopt;
    reported_ = true;
    lastReport_ = now;
    size_t n = lost_;
    lost_ = 0;
    return fmt::format("{} {} line{} could not be written and {} dropped: {}", n, what,
                       n == 1 ? "" : "s", n == 1 ? "was" : "were", err.text());
  }

 private:
  size_t lost_ = 0;  // since the last report
  bool reported_ = false;
  Clock::time_point lastReport_;
};

std::mutex consoleMu;
lostLines consoleLost;  // guarded by consoleMu

// Writes one console line; a failure is counted, and its report (when due) returned.
// The line as the console shows it, with its line feed.
std::string consoleLine(std::string_view line) {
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
  return buf;
}

std::optional<std::string> writeConsole(std::string_view line) {
  std::string buf = consoleLine(line);
  std::lock_guard lock(consoleMu);
  Error err = writeAll(STDOUT_FILENO, buf, "standard output");
  if (!err) return std::nullopt;
  return consoleLost.lose("console", err);
}

// The standard logger's only sink: each formatted line goes to standard error with one write, so
// that a failed write is seen (the C stream would keep it to itself) and the line dropped.
class stderrSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    Error err = writeAll(STDERR_FILENO, std::string_view(formatted.data(), formatted.size()),
                         "standard error");
    if (!err) return;
    // Reported on the console, whose own failure is only counted: a channel never reports
    // through itself, so two broken channels cannot feed each other.
    if (auto report = lost_.lose("log", err)) (void)writeConsole(*report);
  }
  void flush_() override {}

 private:
  lostLines lost_;  // guarded by the sink's mutex
};

std::shared_ptr<spdlog::logger> makeLogger() {
  auto logger = std::make_shared<spdlog::logger>("tarnwick", std::make_shared<stderrSink>());
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
  // A logger never throws at its caller; a line it cannot format is lost like an unwritten one.
  logger->set_error_handler([](const std::string&) {});
  return logger;
}

spdlog::logger& standardLogger() {
  static std::shared_ptr<spdlog::logger> logger = makeLogger();
  return *logger;
}

}  // namespace

void consoleWrite(std::string_view line) {
  if (heldOutput* held = outputHolder()) return held->hold(STDOUT_FILENO, consoleLine(line));
  // Written after the console's lock is released: the log may report its own failure on the
  // console.
  if (auto report = writeConsole(line)) logWrite(*report);
}

void logWrite(std::string_view line) { standardLogger().info("{}", escapeControls(line)); }

void initLogger() { (void)standardLogger(); }

}  // namespace tw
