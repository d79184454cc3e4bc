// Children are started with posix_spawn (no shell, no fork of a large process image) and get only
// standard input, output and error: every descriptor the parent opens for them is close-on-exec
// and all others above standard error are closed in the child, so a tool started at the same
// moment by another thread never inherits another tool's pipe and keeps it open past its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/held_output.h"
#include "cmd/cmd.h"

extern char** environ;

namespace tw {
namespace {

// The names Go's syscall package gives the Linux signals, which the report shows.
std::string signalName(int sig) {
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof names / sizeof names[0])) return names[sig];
  return "signal " + std::to_string(sig);
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    ::posix_spawnattr_init(&attr_);
    // The service may block or ignore signals (SIGPIPE above all); a tool starts with the
    // defaults it expects.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { closeBoth(); }
  Error open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", errno);
    read = fds[0];
    write = fds[1];
    return {};
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void closeBoth() {
    if (read >= 0) ::close(read);
    read = -1;
    closeWrite();
  }
};

// Starts `name` with stdin from the null device; `fa` may already redirect stdout and stderr.
Result<pid_t> spawn(const std::string& name, const std::vector<std::string>& args,
                    FileActions& fa) {
  auto path = lookPath(name);
  if (!path) return path.error();
  ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Descriptors opened elsewhere without close-on-exec (the HTTP server's sockets among them)
  // must not outlive the service in a tool: a tool holding the listening socket would keep the
  // port taken after the service ends.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnAttr attr;
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return Error::fromErrno("fork/exec " + *path, rc);
  return pid;
}

Error wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno("wait", errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::make("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::make("signal: " + signalName(WTERMSIG(status)));
  return Error::make("exit status " + std::to_string(status));
}

// Reads both pipes until each reaches its end, whichever the child fills first, so a child
// writing much to one of them never blocks while the other is being waited on. `got` receives
// each piece as it is read: 0 for `outFd`, 1 for `errFd`.
template <class Sink>
Error drain(int outFd, int errFd, Sink got) {
  struct pollfd fds[2];
  int n = 0;
  fds[n++] = {outFd, POLLIN, 0};
  if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
  int open = n;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("poll", errno);
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t count = ::read(fds[i].fd, buf, sizeof buf);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
        continue;
      }
      got(i, std::string_view(buf, static_cast<size_t>(count)));
    }
  }
  return {};
}

// Runs the program with its standard output and standard error read through pipes, each piece
// handed to `got` (0: output, 1: error; with one pipe for both, all 0).
template <class Sink>
Error runPiped(const std::string& name, const std::vector<std::string>& args, Capture mode,
               Sink got) {
  Pipe outPipe, errPipe;
  if (auto err = outPipe.open(); err) return err;
  if (mode == Capture::Separate) {
    if (auto err = errPipe.open(); err) return err;
  }
  FileActions fa;
  ::posix_spawn_file_actions_adddup2(fa.get(), outPipe.write, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(
      fa.get(), mode == Capture::Separate ? errPipe.write : outPipe.write, STDERR_FILENO);
  auto pid = spawn(name, args, fa);
  if (!pid) return pid.error();
  // Only the child may hold the write ends now, so the reads end when it does.
  outPipe.closeWrite();
  errPipe.closeWrite();
  Error readErr = drain(outPipe.read, errPipe.read, got);
  // Should reading ever fail, a child still writing gets a broken pipe instead of blocking
  // forever while it is waited for.
  outPipe.closeBoth();
  errPipe.closeBoth();
  Error exitErr = wait(*pid);
  return exitErr ? exitErr : readErr;
}

}  // namespace

Error runCmd(const std::string& name, const std::vector<std::string>& args) {
  // A thread that holds its output back gets the tool's too, in the order it was written.
  if (heldOutput* held = outputHolder()) {
    return runPiped(name, args, Capture::Separate, [held](int which, std::string_view bytes) {
      held->hold(which == 0 ? STDOUT_FILENO : STDERR_FILENO, bytes);
    });
  }
  FileActions fa;
  auto pid = spawn(name, args, fa);
  if (!pid) return pid.error();
  return wait(*pid);
}

Error runCapture(const std::string& name, const std::vector<std::string>& args, Capture mode,
                 CmdOutput* output) {
  CmdOutput local;
  CmdOutput& o = output ? *output : local;
  o.out.clear();
  o.err.clear();
  return runPiped(name, args, mode, [&o](int which, std::string_view bytes) {
    (which == 0 ? o.out : o.err).append(bytes);
  });
}

}  // namespace tw
