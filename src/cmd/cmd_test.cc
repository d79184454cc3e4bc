#include "cmd/cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string_view>
#include <thread>

#include "base/held_output.h"
#include "testing/testing.h"

namespace tw {
namespace {

using testing::CaptureStdout;
using testing::FakeBin;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

TEST(RunCmd, MissingProgramGivesTheLookupError) {
  FakeBin bin;
  Error err = runCmd("tarnwick-no-such-tool", {"x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "exec: \"tarnwick-no-such-tool\": executable file not found in $PATH");
}

TEST(RunCmd, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  FakeBin bin;
  bin.recorder("tool");
  std::vector<std::string> args = {"-x", "two words", "", "it's \"q\"", "$HOME;ls", "*", "ü"};
  ASSERT_FALSE(runCmd("tool", args));
  auto calls = bin.calls("tool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], args);
}

TEST(RunCmd, OutputGoesToTheConsoleAndStdinIsTheNullDevice) {
  FakeBin bin;
  bin.script("tool", "echo \"out $(readlink /proc/self/fd/0)\"; cat; echo end");
  CaptureStdout cap;
  ASSERT_FALSE(runCmd("tool", {}));
  EXPECT_EQ(cap.text(), "out /dev/null\nend\n");
}

// A thread that holds its output back gets the tool's, each stream's pieces in the order written,
// and the tool's exit status as before; the console sees nothing of it.
TEST(RunCmd, OnAThreadThatHoldsItsOutputTheToolsOutputIsHeld) {
  struct pieces : heldOutput {
    void hold(int fd, std::string_view bytes) override { got[fd] += bytes; }
    std::map<int, std::string> got;
  } held;
  std::string console;
  Error err;
  {
    CaptureStdout out;
    testing::CaptureStream errOut(stderr);
    holdOutput(&held);
    err = runCmd("sh", {"-c", "echo one; echo two >&2; printf three; exit 3"});
    holdOutput(nullptr);
    console = out.text() + errOut.text();
  }
  EXPECT_EQ(err.text(), "exit status 3");
  EXPECT_EQ(console, "");
  EXPECT_EQ(held.got[STDOUT_FILENO], "one\nthree");
  EXPECT_EQ(held.got[STDERR_FILENO], "two\n");
}

TEST(RunCmd, ExitAndSignalErrors) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
      {"kill -SEGV $$", "signal: segmentation fault"},
      {"kill -ABRT $$", "signal: aborted"},
  };
  FakeBin bin;
  for (const auto& c : cases) {
    bin.script("tool", c.body);
    EXPECT_EQ(runCmd("tool", {}).text(), c.want) << c.body;
  }
}

TEST(RunCmd, ChildGetsNoDescriptorsBeyondTheStandardThree) {
  FakeBin bin;
  bin.script("tool",
             "for fd in \"$@\"; do [ -e /proc/$$/fd/$fd ] && echo \"open $fd\"; done; true");
  // Opened as other parts of the service open theirs (sockets included): not close-on-exec.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  CaptureStdout cap;
  EXPECT_FALSE(runCmd("tool", {"0", std::to_string(fd)}));
  CmdOutput o;
  EXPECT_FALSE(runCapture("tool", {"1", "2", std::to_string(fd)}, Capture::Separate, &o));
  ::close(fd);
  EXPECT_EQ(cap.text(), "open 0\n");
  EXPECT_EQ(o.out, "open 1\nopen 2\n");
}

TEST(LookPath, FindsTheFirstExecutableOnPathAndLeavesSlashNamesAlone) {
  TempDir a, b;
  writeFile(a / "tool", "#!/bin/sh\necho a\n", 0644);  // not executable: passed over
  testing::makeDirs(a / "dir-tool");
  writeFile(b / "tool", "#!/bin/sh\necho b\n", 0755);
  writeFile(b / "dir-tool", "#!/bin/sh\n", 0755);
  ScopedEnv path("PATH", a.path() + ":" + b.path());
  auto found = lookPath("tool");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found, b / "tool");
  EXPECT_EQ(*lookPath("dir-tool"), b / "dir-tool");
  EXPECT_EQ(*lookPath("./tool"), "./tool");
  {
    // An empty PATH searches nowhere, not even the working directory; an empty element of a
    // longer PATH does mean the working directory.
    std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(b.path().c_str()), 0);
    ScopedEnv none("PATH", "");
    EXPECT_EQ(lookPath("tool").error().text(),
              "exec: \"tool\": executable file not found in $PATH");
    ScopedEnv dot("PATH", a.path() + ":");
    EXPECT_EQ(*lookPath("tool"), "./tool");
    ASSERT_EQ(::chdir(before.c_str()), 0);
  }

  // A slash name is run as given, even when it does not exist; PATH is not consulted.
  CmdOutput o;
  ASSERT_FALSE(runCapture(b / "tool", {}, Capture::Separate, &o));
  EXPECT_EQ(o.out, "b\n");
  EXPECT_EQ(runCmd(a / "missing/tool", {}).text(),
            "fork/exec " + a.path() + "/missing/tool: no such file or directory");
}

TEST(RunCapture, SeparateKeepsTheStreamsApartAndCombinedKeepsTheirOrder) {
  FakeBin bin;
  bin.script("tool", "echo one; echo two >&2; echo three; echo four >&2; exit 4");
  CmdOutput sep;
  EXPECT_EQ(runCapture("tool", {}, Capture::Separate, &sep).text(), "exit status 4");
  EXPECT_EQ(sep.out, "one\nthree\n");
  EXPECT_EQ(sep.err, "two\nfour\n");
  CmdOutput comb;
  EXPECT_EQ(runCapture("tool", {}, Capture::Combined, &comb).text(), "exit status 4");
  EXPECT_EQ(comb.out, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(comb.err, "");

  CaptureStdout cap;
  ASSERT_FALSE(runCapture("tool", {}, Capture::Separate, nullptr).text().empty());
  EXPECT_EQ(cap.text(), "");
}

TEST(RunCapture, LargeOutputOnBothStreamsDoesNotDeadlock) {
  FakeBin bin;
  // Far beyond a pipe's buffer: stderr first, so a reader waiting on stdout alone would hang.
  bin.script("tool", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero");
  CmdOutput o;
  ASSERT_FALSE(runCapture("tool", {}, Capture::Separate, &o));
  EXPECT_EQ(o.err.size(), 3000000u);
  EXPECT_EQ(o.out.size(), 2000000u);
}

TEST(RunCapture, KilledChildKeepsTheOutputWrittenBeforeIt) {
  FakeBin bin;
  bin.script("tool", "echo partial; kill -KILL $$");
  CmdOutput o;
  EXPECT_EQ(runCapture("tool", {}, Capture::Combined, &o).text(), "signal: killed");
  EXPECT_EQ(o.out, "partial\n");
}

TEST(RunCapture, ChildrenDoNotInheritThePipesOfRunsInOtherThreads) {
  FakeBin bin;
  TempDir tmp;
  bin.script("fds", "ls /proc/$$/fd");
  // Says it runs through one FIFO and waits to be let go through another, so the "fds" run below
  // happens while this run's pipes are open.
  const std::string started = tmp / "started", release = tmp / "release";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  bin.script("held", "echo running > \"$1\"; read x < \"$2\"");
  CmdOutput alone;
  ASSERT_FALSE(runCapture("fds", {}, Capture::Separate, &alone));

  int ready = ::open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(ready, 0);
  std::thread other([=] {
    (void)runCapture("held", {started, release}, Capture::Separate, nullptr);
  });
  pollfd wait{ready, POLLIN, 0};
  bool running = ::poll(&wait, 1, 30000) == 1;
  ::close(ready);
  CmdOutput during;
  Error err = runCapture("fds", {}, Capture::Separate, &during);
  if (!running) {
    other.detach();
    FAIL() << "the held run never started";
  }
  ::close(::open(release.c_str(), O_WRONLY | O_CLOEXEC));  // lets it go
  other.join();
  ASSERT_FALSE(err);
  EXPECT_EQ(during.out, alone.out);
}

}  // namespace
}  // namespace tw
