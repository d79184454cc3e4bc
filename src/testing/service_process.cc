/*
 * Runs the service as a child process and watches it from the test. The constructor merges the
 * environment, redirects the three standard streams and spawns the binary; the other methods work
 * on pid_, which is -1 when there is no child to signal or wait for. Timed waits go through
 * waitFor(), which polls a condition, and waitUntilServing() combines it with a client from
 * serviceClient().
 */
#include "testing/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "testing/testing.h"

extern char** environ;

namespace tw::testing {

ServiceProcess::ServiceProcess(const std::map<std::string, std::string>& env,
                               const std::string& outFile, const std::string& errFile) {
  // Merging in a map leaves one entry per name, with the test's value winning over the inherited
  // one.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> strings;
  for (const auto& [k, v] : vars) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These point into `strings`, which must not change from here until the spawn.
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string binary = serviceBinary();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  char* argv[] = {binary.data(), nullptr};
  // posix_spawn returns an error number and may leave pid_ undefined, hence the reset to -1.
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ServiceProcess::~ServiceProcess() {
  // kill() with -1 would signal every process the test may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
}

int ServiceProcess::end(int sig) {
  int status = 0;
  if (pid_ <= 0) return status;
  ::kill(pid_, sig);
  ::waitpid(pid_, &status, 0);
  // The child is reaped and its number may be reused, so the destructor must not signal it.
  pid_ = -1;
  return status;
}

int ServiceProcess::exitStatus(std::chrono::seconds limit) {
  int status = 0;
  bool ended = waitFor([&] { return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_; },
                       static_cast<int>(limit.count()));
  // On a timeout pid_ is kept, so the destructor still ends the child. Death by a signal also
  // gives -1, below.
  if (!ended) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ServiceProcess::alive() {
  int status;
  return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
}

bool ServiceProcess::waitUntilServing(std::chrono::seconds limit) {
  httplib::Client c = serviceClient();
  bool exited = false;
  bool serving = waitFor(
      [&] {
        // An exit ends the polling at once; the return below turns it into false. Any HTTP answer
        // counts as serving, whatever its status.
        exited = !alive();
        return exited || c.Get("/static/style.css");
      },
      static_cast<int>(limit.count()));
  return serving && !exited;
}

httplib::Client serviceClient() {
  httplib::Client c("127.0.0.1", 8080);
  c.set_connection_timeout(1);
  c.set_read_timeout(10);
  c.set_url_encode(false);
  return c;
}

bool waitFor(const std::function<bool()>& done, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // `done` is asked before each sleep, but with a limit of 0 it is not asked and the result is
  // false.
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tw::testing
