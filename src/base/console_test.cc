#include "base/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "testing/testing.h"

namespace tw {
namespace {

using ::testing::HasSubstr;

// Points `fd` at a pipe whose reader is gone, as the service's output is when the program
// reading it ended; the signal that would end the process is ignored, as the service does.
class readerGone {
 public:
  explicit readerGone(int fd) : fd_(fd), saved_(::dup(fd)) {
    oldPipe_ = ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::dup2(fds[1], fd_);
    ::close(fds[1]);
  }
  ~readerGone() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::signal(SIGPIPE, oldPipe_);
  }

 private:
  int fd_, saved_;
  sighandler_t oldPipe_;
};

// Each channel's lost lines are reported once on the other one: the first at once, the next
// only when a minute has passed, so a burst of lost lines costs one report.
TEST(Console, ALostConsoleLineIsReportedOnceInTheLog) {
  testing::CaptureStream log(stderr);
  {
    readerGone out(STDOUT_FILENO);
    printLine({"→ Cleaning album tags:"});
    consoleWrite("=== Import Complete ===");
  }
  consoleWrite("back");  // a console that works again writes as before
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr(" 1 console line could not be written and was dropped: "
                              "write standard output: broken pipe\n"));
  EXPECT_EQ(text.find("console line"), text.rfind("console line")) << text;
}

TEST(Console, ALostLogLineIsReportedOnceOnTheConsole) {
  testing::CaptureStream out(stdout);
  {
    readerGone err(STDERR_FILENO);
    logWrite("[monitor] started");
    logFormat("[discover] search: type={} q={}", "release", "x");
  }
  std::string text = out.text();
  EXPECT_EQ(text,
            "1 log line could not be written and was dropped: write standard error: broken pipe\n");
  testing::CaptureStream log(stderr);
  logWrite("after");
  EXPECT_THAT(log.text(), HasSubstr(" after\n"));
}

TEST(Console, BothChannelsGoneIsNotFatal) {
  readerGone out(STDOUT_FILENO);
  readerGone err(STDERR_FILENO);
  for (int i = 0; i < 3; i++) {
    consoleWrite("line");
    logWrite("line");
  }
}

}  // namespace
}  // namespace tw
