// Starts the real program on its fixed port.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The service as a child process with its standard error on a pipe; its standard output goes to
// the null device, or to a pipe whose reader is gone from the start.
class Service {
 public:
  enum class Output { Discarded, ReaderGone };
  explicit Service(Output output = Output::Discarded) {
    std::string binary = tw::testing::serviceBinary();
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int outFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (output == Output::ReaderGone) {
      EXPECT_EQ(::pipe2(outFds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, outFds[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    char* argv[] = {binary.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ), 0) << binary;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (outFds[0] >= 0) {
      ::close(outFds[0]);
      ::close(outFds[1]);
    }
    err_ = fds[0];
  }

  bool alive() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  ~Service() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // Reads standard error until it holds a match of `pattern` or the time is up.
  bool waitForLog(const std::regex& pattern, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!std::regex_search(stderr_, pattern)) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // The exit status, or -1 when the process is still running when the time is up.
  int waitExit(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (readSome(deadline)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  const std::string& stderrText() const { return stderr_; }

 private:
  bool readSome(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[1024];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    stderr_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string stderr_;
};

const std::regex startLine(
    R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Tarnwick \S+ starting on http://localhost:8080\n)");

TEST(Service, ServesThePageAndASecondInstanceFailsToBind) {
  Service first;
  ASSERT_TRUE(first.waitForLog(startLine, std::chrono::seconds(10))) << first.stderrText();
  EXPECT_TRUE(first.waitForLog(std::regex(R"(starting on \S+\n\S+ \S+ \[monitor\] started\n)"),
                               std::chrono::seconds(10)))
      << first.stderrText();

  httplib::Client c("127.0.0.1", 8080);
  c.set_connection_timeout(1);
  httplib::Result page = c.Get("/");
  for (int i = 0; !page && i < 50; i++) {  // the line is logged just before the port opens
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    page = c.Get("/");
  }
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page->body, HasSubstr("Run Importer"));

  auto script = c.Get("/static/app.js?v=dev");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

  Service second;
  EXPECT_EQ(second.waitExit(std::chrono::seconds(10)), 1);
  const std::regex bindError(
      R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :8080: bind: address already in use\n$)");
  EXPECT_TRUE(std::regex_search(second.stderrText(), bindError)) << second.stderrText();
}

// Empty import and library folders in the environment of the services started meanwhile.
struct EmptyFolders {
  EmptyFolders() {
    tw::testing::makeDirs(tmp / "import");
    tw::testing::makeDirs(tmp / "library");
  }
  tw::testing::TempDir tmp;
  tw::testing::ScopedEnv importDir{"IMPORT_DIR", tmp / "import"};
  tw::testing::ScopedEnv libraryDir{"LIBRARY_DIR", tmp / "library"};
};

// Whether the service has logged its start and answers `c` (set up here) within five seconds.
bool serving(Service& service, httplib::Client& c) {
  if (!service.waitForLog(startLine, std::chrono::seconds(10))) {
    ADD_FAILURE() << service.stderrText();
    return false;
  }
  c.set_connection_timeout(1);
  c.set_read_timeout(5);
  for (int i = 0; i < 50; i++) {
    if (c.Get("/")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(Service, KeepsServingWhenItsStandardOutputHasNoReader) {
  EmptyFolders folders;
  Service service(Service::Output::ReaderGone);
  httplib::Client c("127.0.0.1", 8080);
  ASSERT_TRUE(serving(service, c));

  // The run prints its progress on the console, which nobody reads.
  auto run = c.Post("/run");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 303);
  EXPECT_TRUE(service.waitForLog(
      std::regex(R"( 1 console line could not be written and was dropped: write standard )"
                 R"(output: broken pipe\n)"),
      std::chrono::seconds(10)))
      << service.stderrText();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(service.alive());
}

TEST(Service, HostileClientsDontKeepOthersFromBeingServed) {
  // A run started here must find nothing to import.
  EmptyFolders folders;
  Service service;
  httplib::Client c("127.0.0.1", 8080);
  ASSERT_TRUE(serving(service, c));

  // Pipelined in one write, a POST /run among them; answered in order.
  std::string out = tw::testing::rawRequest(
      8080,
      "GET / HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"
      "POST /run HTTP/1.1\r\nHost: localhost:8080\r\nContent-Length: 0\r\n\r\n"
      "GET /static/app.js HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"
      "GET /run HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"
      "PROPFIND /x HTTP/1.1\r\nHost: localhost:8080\r\n\r\n"
      "POST /run HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://evil.example\r\n"
      "Content-Length: 0\r\n\r\n"
      "GET /nonexistent HTTP/1.1\r\nHost: localhost:8080\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(tw::testing::statusLines(out),
              ::testing::ElementsAre("HTTP/1.1 200 OK", "HTTP/1.1 303 See Other", "HTTP/1.1 200 OK",
                                     "HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK",
                                     "HTTP/1.1 403 Forbidden", "HTTP/1.1 200 OK"));

  // A request followed by a half-close.
  int fd = tw::testing::rawConnect(8080);
  std::string ask = "GET /static/style.css HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_THAT(tw::testing::exchange(fd, ""), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  ::close(fd);

  // Two thousand connections that never finish their request head.
  tw::raiseFileLimit();
  std::vector<int> slow;
  const std::string part = "GET / HTTP/1.1\r\nHost: localhost:8080\r\n";
  for (int i = 0; i < 2000; i++) {
    slow.push_back(tw::testing::rawConnect(8080));
    ::send(slow.back(), part.data(), part.size(), MSG_NOSIGNAL);
  }
  auto page = c.Get("/");
  for (int s : slow) ::close(s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("Run Importer"));
}

}  // namespace
